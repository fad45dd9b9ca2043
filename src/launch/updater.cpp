/*
 * Runs one self-update flow from skip checks through download and installation to restart, sending
 * its state to the interface as JSON along the way. check_and_apply_update is the centre: the
 * interface command and the start-up task both wrap it in a background task and share one flow
 * lock through UpdateTasks. Two settings in launcher.db steer it across starts, the last version
 * whose installation was attempted and the last one that failed; a set in memory backs up the
 * second. The attempt must be recorded before the installer runs, because a successful restart
 * does not come back to this code.
 */
#include "launch/updater.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "launch/game_launch.hpp"
#include "platform/log.hpp"
#include "platform/sqlite.hpp"
#include "platform/task_group.hpp"

namespace dhv::launch {
namespace {

namespace us = update_state;

void send(AppHandle& app, const UpdateState& state) {
  app.emit(kUpdateStateEvent, to_json(state));
}

// The loop guard's own connection: launcher.db in `install_dir` when given, else in APP_DATA_DIR.
Result<SqliteDb, std::string> open_guard_db(const std::optional<std::filesystem::path>& install_dir) {
  if (!install_dir) return core::open_launcher_db();
  auto db = SqliteDb::open(*install_dir / core::kLauncherDbName, 0600);  // it also holds account tokens
  if (!db) return err(db.error().to_string());
  return std::move(db).value();
}

// Logs and sends the message before moving it into the returned error, so a caller can end the
// flow with a single `return fail(...)`. It does not mark the version as failed; give_up adds
// that.
Result<bool, std::string> fail(AppHandle& app, std::string message) {
  log::error(log::kUpdater, "{}", message);
  send(app, us::Error{message});
  return err(std::move(message));
}

// Versions whose download or installation failed in this process; launcher.db keeps the last one across
// starts.
struct FailedUpdates {
  std::mutex mu;
  std::set<std::string> versions;
};
// The function-local static is built once, on first use, even when two threads arrive together.
// Its contents still need `mu`, which every user here takes.
FailedUpdates& failed_updates() {
  static FailedUpdates failed;
  return failed;
}

// Opens a connection for this one write and closes it on return. The first error from opening,
// preparing, binding or stepping ends the write and goes back as text.
Result<void, std::string> store_setting(const std::optional<std::filesystem::path>& install_dir,
                                        const char* key, const std::string& value) {
  auto db = open_guard_db(install_dir);
  if (!db) return err(std::move(db).error());
  // Declared after `db`, so the statement is destroyed before the connection it belongs to.
  auto st = db->prepare("INSERT OR REPLACE INTO settings (variable, value) VALUES (?, ?)");
  if (!st) return err(st.error().to_string());
  if (auto r = st->bind_text(1, key); !r) return err(r.error().to_string());
  if (auto r = st->bind_text(2, value); !r) return err(r.error().to_string());
  if (auto r = st->step(); !r) return err(r.error().to_string());
  return {};
}

// Asks the set in memory first and opens the database only when the version is not there. A
// database that cannot be opened counts as "not failed", so it does not block an update at this
// point.
bool update_failed_before(const std::string& version,
                          const std::optional<std::filesystem::path>& install_dir) {
  {
    auto& failed = failed_updates();
    std::lock_guard lock(failed.mu);
    if (failed.versions.contains(version)) return true;
  }
  auto db = open_guard_db(install_dir);
  return db && core::get_value_from_database(*db, kFailedUpdateKey) == version;
}

void forget_failed_update(const std::optional<std::filesystem::path>& install_dir) {
  // Reading first spares a write on the usual check, where nothing is stored. The result of the
  // write is dropped: if it fails, the old version simply stays remembered.
  if (last_failed_update(install_dir)) (void)store_setting(install_dir, kFailedUpdateKey, "");
}

// An update that could not be downloaded or installed is not fetched again, neither by the next check nor
// after a restart: the player goes on with the running launcher, and the reason stays in the log.
Result<bool, std::string> give_up(AppHandle& app, const std::string& version,
                                  const std::optional<std::filesystem::path>& install_dir,
                                  std::string message) {
  {
    // The set is filled before the database is touched, so this process skips the version even if
    // the write below fails. The inner scope releases the mutex before that slower work.
    auto& failed = failed_updates();
    std::lock_guard lock(failed.mu);
    failed.versions.insert(version);
  }
  if (auto r = store_setting(install_dir, kFailedUpdateKey, version); !r)
    log::warn(log::kUpdater, "Could not record the failed update: {}", r.error());
  return fail(app, std::move(message));
}

}  // namespace

OJson to_json(const UpdateProgress& p) {
  OJson j;
  j["downloaded"] = p.downloaded;
  // An unknown total is written as an explicit null, so the key is present in every progress
  // object.
  j["total"] = p.total ? OJson(*p.total) : OJson(nullptr);
  return j;
}

OJson to_json(const UpdateState& s) {
  OJson j;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, us::Checking>) {
          j["status"] = "Checking";
        } else if constexpr (std::is_same_v<T, us::Available>) {
          j["status"] = "Available";
          j["version"] = v.version;
        } else if constexpr (std::is_same_v<T, us::Downloading>) {
          j["status"] = "Downloading";
          j["progress"] = to_json(v.progress);
        } else if constexpr (std::is_same_v<T, us::Ready>) {
          j["status"] = "Ready";
        } else if constexpr (std::is_same_v<T, us::Error>) {
          j["status"] = "Error";
          j["message"] = v.message;
        } else {
          // This branch takes whatever the tests above did not match, today only NoUpdate. A new
          // alternative of UpdateState needs its own branch, or it would be reported as "NoUpdate"
          // without a compile error.
          j["status"] = "NoUpdate";
        }
      },
      s);
  return j;
}

bool should_skip_updates(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kSkipUpdatesFlag) return true;
  return false;
}

bool should_skip_updates() {
  return should_skip_updates(process_arguments());
}

// An unreadable database, a missing row and an empty value all give none, so callers need not tell
// "never attempted" from "cleared".
std::optional<std::string> last_install_attempt(const std::optional<std::filesystem::path>& install_dir) {
  auto db = open_guard_db(install_dir);
  if (!db) return std::nullopt;
  auto value = core::get_value_from_database(*db, kLastInstallAttemptKey);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// An empty version is accepted and acts as the cleared marker, which is how clear_install_attempt
// uses it.
Result<void, std::string> write_install_attempt(const std::string& version,
                                                const std::optional<std::filesystem::path>& install_dir) {
  return store_setting(install_dir, kLastInstallAttemptKey, version);
}

std::optional<std::string> last_failed_update(const std::optional<std::filesystem::path>& install_dir) {
  auto db = open_guard_db(install_dir);
  if (!db) return std::nullopt;
  auto value = core::get_value_from_database(*db, kFailedUpdateKey);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

namespace testing_only {
// Empties only the set in memory and leaves launcher.db as it is, so the stored failure can be
// observed the way a fresh process would see it.
void forget_failed_updates() {
  auto& failed = failed_updates();
  std::lock_guard lock(failed.mu);
  failed.versions.clear();
}
}  // namespace testing_only

void clear_install_attempt(const std::optional<std::filesystem::path>& install_dir) {
  if (auto r = write_install_attempt("", install_dir); !r)
    log::warn(log::kUpdater, "Could not clear update attempt marker: {}", r.error());
}

// True means that the task was started, not that it succeeded. `what` is captured as a bare
// pointer and must stay valid until the task ends; the callers here pass string literals.
bool UpdateTasks::spawn(std::function<void()> task, const char* what) {
  auto started = group_.spawn([task = std::move(task), what] {
    try {
      task();
    } catch (const std::exception& e) {
      log::error(log::kLib, "{}: {}", what, e.what());
    }
  });
  if (!started) log::error(log::kLib, "{}: cannot start its thread: {}", what, started.error());
  return started.ok();
}

void UpdateTasks::join() {
  group_.join_all();
}

Result<bool, std::string> check_and_apply_update(AppHandle& app, std::mutex& flow_lock,
                                                 const UpdaterEnv& env) {
  // Taken once and used twice: for the skip flag here and for the restart at the end, so the new
  // process gets the same arguments.
  const std::vector<std::string> args = env.args ? *env.args : process_arguments();
  if (should_skip_updates(args)) {
    log::info(log::kUpdater, "Skipping update check (--rnoidu-klnkpt flag)");
    return false;
  }
  const auto appimage = core::running_appimage();
  if (!appimage) {
    if (const char* inherited = std::getenv("APPIMAGE"))
      log::info(log::kUpdater,
                "Skipping update check: APPIMAGE names {}, but this launcher does not run from that image",
                log::quoted(inherited));
    else
      log::info(log::kUpdater, "Skipping update check: not running from an AppImage");
    return false;
  }
  UpdaterConfig config = env.config ? *env.config : default_updater_config();
  if (config.pubkey.empty()) {
    // Known when the launcher was built and never different later: said once, by the start-up task.
    if (env.at_startup)
      log::warn(log::kUpdater, "Self-update is off: this build has no update public key configured");
    return false;
  }
  // Two flows at once (the start-up task and the interface's first check) must never replace the AppImage
  // together; the later one waits and then meets the loop guard or a fresh answer of the endpoint.
  std::lock_guard flow(flow_lock);
  const auto& dir = env.install_dir;

  std::shared_ptr<UpdateInstaller> installer = env.installer;
  if (!installer) installer = std::make_shared<AppImageInstaller>(*appimage);
  // Runs with the flow lock held, so no other flow sharing that lock can be in the middle of an
  // installation.
  installer->remove_leftovers();

  // The first state sent; the skips above return without any event.
  send(app, us::Checking{});
  auto updater = Updater::build(std::move(config), env.fetch);
  if (!updater) return err(format_error_chain(updater.error()));

  // A failed check is not an error of the flow: the interface gets NoUpdate and the caller gets
  // false. Both stored markers stay, since an unanswered check says nothing about the versions
  // they name.
  auto checked = updater->check();
  if (!checked) {
    log::warn(log::kUpdater, "Update check failed (continuing normally): {}",
              format_error_chain(checked.error()));
    send(app, us::NoUpdate{});
    return false;
  }
  // The outer result tells whether the check worked, the inner optional whether a version is on
  // offer. With nothing on offer, both markers have done their work and are cleared.
  if (!checked->has_value()) {
    log::info(log::kUpdater, "No update available");
    clear_install_attempt(dir);
    forget_failed_update(dir);
    send(app, us::NoUpdate{});
    return false;
  }
  const OfferedUpdate& update = **checked;
  // Example: 1.5.0 was installed, yet the restarted launcher still reports 1.4.0 and is offered
  // 1.5.0 again. The marker equals the offer, so the flow stops instead of looping; an offer of
  // 1.6.0 would pass and later overwrite the marker.
  if (auto last = last_install_attempt(dir); last && *last == update.version) {
    log::warn(log::kUpdater,
              "Skipping update to {}: it was already installed and this build still reports {}",
              update.version, update.current_version);
    send(app, us::NoUpdate{});
    return false;
  }

  if (update_failed_before(update.version, dir)) {
    log::warn(log::kUpdater, "Skipping update to {}: it could not be installed before", update.version);
    send(app, us::NoUpdate{});
    return false;
  }

  log::info(log::kUpdater, "Server selected launcher {} (running {})", update.version,
            update.current_version);
  // Nothing is downloaded for an update that could not be put in place.
  if (auto ready = installer->can_install(); !ready)
    return give_up(app, update.version, dir, "Cannot install update: " + ready.error());
  send(app, us::Available{update.version});
  std::uint64_t downloaded = 0;
  auto bytes = updater->download(
      update,
      [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
        // The callback gets the size of each piece, so the sum is kept here. Pieces of 1000 and
        // 500 bytes out of 4000 are reported as 1000 and then 1500.
        downloaded += piece;
        send(app, us::Downloading{{downloaded, total}});
      },
      [] { log::info(log::kUpdater, "Download complete"); });
  if (!bytes)
    return give_up(app, update.version, dir,
                   "Failed to download update: " + format_error_chain(bytes.error()));
  send(app, us::Ready{});

  // If the attempt cannot be recorded, the flow stops before the AppImage is touched, because the
  // next start would have no marker to break an install loop.
  if (auto r = write_install_attempt(update.version, dir); !r)
    return fail(app, "Failed to record update attempt: " + r.error());
  log::info(log::kUpdater, "Installing update and restarting...");
  if (auto r = installer->install(bytes.value()); !r) {
    // Nothing was installed, so the attempt marker is withdrawn; give_up then files the version
    // under the failed key, which is what blocks it from now on.
    clear_install_attempt(dir);
    return give_up(app, update.version, dir, "Failed to install update: " + r.error());
  }
  log::info(log::kUpdater, "Update installed, restarting...");
  // The new file is in place and the attempt recorded, so a failed restart only leaves the old process
  // running.
  if (auto r = installer->restart(args); !r) return fail(app, "Failed to restart the launcher: " + r.error());
  return false;  // only an installer that does not really restart comes back here
}

void check_for_updates(AppHandle& app, UpdateTasks& tasks, const CheckForUpdatesEnv& env) {
  const bool running = env.is_game_running ? env.is_game_running() : is_game_running();
  if (running) {
    log::info(log::kLib, "Skipping update check - game is currently running");
    return;
  }
  // Only a state that could be read and is Patching stops the check; without a readable state it
  // goes ahead.
  if (auto state = core::get_current_state();
      state && std::holds_alternative<core::state::Patching>(*state)) {
    log::info(log::kLib, "Skipping update check - game patching in progress");
    return;
  }
  // The interface asks every few minutes; a check still waiting on a slow server is not joined by another.
  if (tasks.check_pending().exchange(true)) return;
  // `app` and `tasks` are captured by reference and must outlive the task, while the environment
  // is copied because the caller's may be gone by then.
  auto task = [&app, &tasks, updater_env = env.updater] {
    // The destructor lowers the flag on every way out, including an exception, so one failed check
    // cannot block the later ones.
    struct Done {
      std::atomic<bool>& pending;
      ~Done() { pending = false; }
    } done{tasks.check_pending()};
    if (auto r = check_and_apply_update(app, tasks.flow_lock(), updater_env); !r)
      log::error(log::kLib, "Update check failed: {}", r.error());
  };
  if (env.spawn)
    env.spawn(std::move(task));
  else if (!tasks.spawn(std::move(task), "Update check failed"))
    tasks.check_pending() = false;  // nothing runs that would lower it
}

void start_startup_update_task(AppHandle& app, UpdateTasks& tasks, const UpdaterEnv& env,
                               const TaskSpawner& spawn) {
  // Works on a copy so that the flag can be set without changing the caller's environment. This
  // path leaves check_pending alone, so an interface check may start meanwhile and wait on the
  // flow lock.
  UpdaterEnv startup = env;
  startup.at_startup = true;
  auto task = [&app, &tasks, startup] {
    if (auto r = check_and_apply_update(app, tasks.flow_lock(), startup); !r)
      log::error(log::kLib, "Startup update check failed: {}", r.error());
  };
  if (spawn)
    spawn(std::move(task));
  else
    tasks.spawn(std::move(task), "Startup update check failed");
}

}  // namespace dhv::launch
