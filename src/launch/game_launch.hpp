// Starting the Windows game client through umu-run: Wine prefix, Proton choice and umu-run program are
// prepared (installing the managed umu-run when none is found), then the game starts with the account's
// token. PROC keeps the last started game so the interface can ask whether it still runs.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launch/child_process.hpp"
#include "launch/runtime.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dhv::launch {

// How the game started last ended. `early`: within kEarlyExitWindow of its start, as far as the launcher
// noticed (the interface asks every second); a failed early end is what the player sees as a game that never
// came up.
struct GameExit {
  std::string status;  // "exit status: 4", "signal: 9 (SIGKILL)"
  bool success = false;
  bool early = false;
};
OJson to_json(const GameExit& e);

inline constexpr std::chrono::seconds kEarlyExitWindow{10};

// The game process started last; replaced by every launch, never emptied. `exit` is filled once its end has
// been seen.
struct ProcSlot {
  std::mutex mu;
  std::optional<ChildProcess> child;
  std::chrono::steady_clock::time_point started;
  std::optional<GameExit> exit;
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

// Whether the game started last still runs; never blocks. The first call that sees it ended logs how it ended
// (at Warn when it failed early).
bool is_game_running();

// How the game started last ended; none while it runs or before the first launch. Never blocks.
std::optional<GameExit> last_game_exit();

namespace testing_only {
// Forgets the tracked game (its process is reaped in the background) so each test starts with none.
void reset_proc();
}  // namespace testing_only

}  // namespace dhv::launch
