// The bridge script injected at document start into the window's page.
#pragma once

namespace dhv::shell {
extern const char* const kIpcScript;
}
