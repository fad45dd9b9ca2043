// The bridge script injected at document start into the window's page, with the program's outside origins.
#pragma once

#include <string>

#include "dhv/build_config.hpp"

namespace dhv::shell {
std::string ipc_script(const build_config::Origins& origins);
}
