// The launcher's self-update flow: skip rules, the check against the signed feed, the loop guard in
// launcher.db that never installs one version twice in a row, the download with progress events, installation
// and restart. Every step reaches the interface as an "update_state" event.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "launch/updater_client.hpp"
#include "launch/updater_install.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task_group.hpp"

namespace dhv::launch {

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // the Content-Length, null when unknown
  bool operator==(const UpdateProgress&) const = default;
};

namespace update_state {
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Available {
  std::string version;
  bool operator==(const Available&) const = default;
};
struct Downloading {
  UpdateProgress progress;
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct NoUpdate {
  bool operator==(const NoUpdate&) const = default;
};
}  // namespace update_state
using UpdateState = std::variant<update_state::Checking, update_state::Available, update_state::Downloading,
                                 update_state::Ready, update_state::Error, update_state::NoUpdate>;

// {"status": ..., then the variant's fields}; UpdateProgress as {"downloaded", "total"}.
OJson to_json(const UpdateState& s);
OJson to_json(const UpdateProgress& p);

inline constexpr const char* kUpdateStateEvent = "update_state";
inline constexpr const char* kSkipUpdatesFlag = "--rnoidu-klnkpt";
inline constexpr const char* kLastInstallAttemptKey = "updater_last_install_attempt";
// The last version that could not be downloaded or installed; empty when cleared.
inline constexpr const char* kFailedUpdateKey = "updater_failed_update";

// The outside world of one update flow. Every unset member means the real thing.
struct UpdaterEnv {
  std::optional<std::vector<std::string>> args;  // process arguments, program name first
  std::optional<UpdaterConfig> config;           // the build's (default_updater_config) when unset
  UpdateFetcher fetch;                           // the HTTP layer when unset
  // Installs and restarts; made from $APPIMAGE when unset.
  std::shared_ptr<UpdateInstaller> installer;
  // Directory of launcher.db for the loop guard; APP_DATA_DIR when unset.
  std::optional<std::filesystem::path> install_dir;
  // The start-up update task's run: the one that says so when the build cannot update itself at all.
  bool at_startup = false;
};

// Answers false, or an error text; after a successful installation it restarts the launcher and does not
// return. A build without an update public key never checks: nothing it downloaded could be verified. Runs
// that share `flow_lock` are serialised, so two of them never install at once: the later one waits and then
// finds the loop guard.
Result<bool, std::string> check_and_apply_update(AppHandle& app, std::mutex& flow_lock,
                                                 const UpdaterEnv& env = {});

bool should_skip_updates(const std::vector<std::string>& args);
bool should_skip_updates();  // over this process's arguments

// The loop guard. `install_dir` none means APP_DATA_DIR.
std::optional<std::string> last_install_attempt(const std::optional<std::filesystem::path>& install_dir = {});
Result<void, std::string> write_install_attempt(const std::string& version,
                                                const std::optional<std::filesystem::path>& install_dir = {});
void clear_install_attempt(const std::optional<std::filesystem::path>& install_dir = {});
// The version remembered as failed, none when there is none. It is never offered for download again until the
// endpoint has once offered nothing.
std::optional<std::string> last_failed_update(const std::optional<std::filesystem::path>& install_dir = {});

namespace testing_only {
void forget_failed_updates();  // this process's memory of failed versions
}  // namespace testing_only

// The background update flows of one launcher: each runs on a thread of its own and every one is joined by
// join(), at the latest by the destructor, so no update thread outlives what it uses. The flows started here
// take turns on one flow lock. The shell owns one and joins it when its event loop has ended.
class UpdateTasks {
 public:
  UpdateTasks() = default;
  UpdateTasks(const UpdateTasks&) = delete;
  UpdateTasks& operator=(const UpdateTasks&) = delete;

  // Starts `task` on a thread of its own. Nobody waits for it, so a task that cannot start or that throws is
  // logged with `what` in front. False when it could not start.
  bool spawn(std::function<void()> task, const char* what);
  // Waits for every task started so far.
  void join();
  // What check_and_apply_update holds from its check to its restart.
  std::mutex& flow_lock() { return flow_lock_; }
  // Raised while a check of the interface is started and not yet finished.
  std::atomic<bool>& check_pending() { return check_pending_; }

 private:
  std::mutex flow_lock_;
  std::atomic<bool> check_pending_{false};
  TaskGroup group_;  // last: its flows are joined before the lock they take goes
};

using TaskSpawner = std::function<void(std::function<void()>)>;

struct CheckForUpdatesEnv {
  std::function<bool()> is_game_running;  // the launched game's process test when unset
  TaskSpawner spawn;                      // the UpdateTasks' own threads when unset
  UpdaterEnv updater;
};

// The command: skipped while the game runs or a patch run is in progress, otherwise starts the flow as a
// background task of `tasks` and returns at once.
void check_for_updates(AppHandle& app, UpdateTasks& tasks, const CheckForUpdatesEnv& env = {});

// The start-up update task: the flow in the background, its error logged as "Startup update check failed:
// {}".
void start_startup_update_task(AppHandle& app, UpdateTasks& tasks, const UpdaterEnv& env = {},
                               const TaskSpawner& spawn = {});

}  // namespace dhv::launch
