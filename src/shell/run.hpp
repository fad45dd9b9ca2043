// Start-up of the launcher: environment switches of the web view, the log directory, the application context
// built on its own thread, the log outputs, the window with its set-up hook, and the event loop.
#pragma once

namespace dhv::shell {

// Returns the process's exit code when the window's event loop has ended; ends the process with status 101 on
// a fatal start-up failure. `--automation` lets WebKitWebDriver drive the window (tests only).
int run(int argc, char** argv);

}  // namespace dhv::shell
