// Starting the Windows game client through umu-run: Wine prefix, Proton choice and umu-run program are
// prepared (installing the managed umu-run when none is found), then the game starts with the account's
// token. PROC keeps the last started game so the interface can ask whether it still runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launch/child_process.hpp"
#include "launch/runtime.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace dhv::launch {

// The game process started last; replaced by every launch, never emptied.
struct ProcSlot {
  std::mutex mu;
  std::optional<ChildProcess> child;
};
extern ProcSlot PROC;

inline constexpr const char* kGameId = "umu-duskhollow";
inline constexpr const char* kDefaultProton = "GE-Proton";
inline constexpr const char* kDownloadingRuntime = "Downloading compatibility runtime...";
inline constexpr const char* kSettingUpProton =
    "Setting up Proton \u2014 this first-time step can take a few minutes...";

struct LaunchOptions {
  ManagedUmuOptions umu;  // where a missing umu-run comes from
};

// Prepares and starts the game of `slug`; returns once the game process runs. The token goes to the game as
// "--token <token>" and is never logged.
Result<void, std::string> start_game(AppHandle& app, std::string_view slug, std::string_view token,
                                     const LaunchOptions& options = {});

// Whether the game started last still runs; never blocks.
bool is_game_running();

namespace testing_only {
// Forgets the tracked game (its process is reaped in the background) so each test starts with none.
void reset_proc();
}  // namespace testing_only

}  // namespace dhv::launch
