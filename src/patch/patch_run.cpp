#include "patch/patch_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <unordered_set>

#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "core/preflight.hpp"
#include "patch/cancel_flag.hpp"
#include "patch/driver.hpp"
#include "patch/obsolete.hpp"
#include "patch/purge.hpp"
#include "patch/source_urls.hpp"
#include "patch/validation.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

namespace fs = std::filesystem;
using core::GameStateManager;
using core::PatchError;

namespace {

constexpr int kRepairLimit = 2;

// One run per process, not per caller: every run shares the process's CANCEL_FLAG and GAME_STATE.
std::atomic<bool> g_patch_active{false};

// Held for the length of one run; the flag is what refuses a second run.
struct ActiveRun {
  ~ActiveRun() { g_patch_active.store(false); }
};

// Another launcher may be patching the same game directory from another process. An exclusive advisory lock
// on the directory itself, held for the whole run, keeps the two apart; locking the directory rather than a
// file in it means a refused run creates nothing there. The directory is created first, so two fresh installs
// started together meet on the same lock. When it cannot be created or opened the run goes on without the
// lock and its own first steps report the failure.
struct GameDirLock {
  UniqueFd fd;
  bool busy = false;
};

GameDirLock lock_game_dir(const std::string& game_dir) {
  std::error_code ec;
  fs::create_directories(game_dir, ec);
  UniqueFd fd(::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {std::move(fd), false};
  if (errno == EWOULDBLOCK) return {{}, true};
  log::warn(log::kLib, "Could not lock the game directory {}: {}", game_dir, IoError::last().to_string());
  return {};
}

// Bundle readers and source files can outnumber the default soft limit of 1024 descriptors on a large update.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

struct Run {
  AppHandle& app;
  const PatchJob& job;
  GameStateManager manager;
  std::atomic<bool>& cancel;

  void error_state(const std::string& text) { manager.set_state(core::state::Error{text, true}); }

  // Failures before any planning: the state and the patching_error event carry the bare text.
  void early_failure(const std::string& log_line, const std::string& text) {
    log::error(log::kLib, "{}", log_line);
    error_state(text);
    app.emit(kPatchingError, OJson(text));
  }

  void late_failure(const std::string& text) {
    log::error(log::kLib, "{}", text);
    error_state(text);
  }

  void finish_cancelled() {
    manager.set_state(core::patching_cancelling());
    auto recorded = core::get_database_game_version(job.slug);
    if (recorded && !recorded->empty() && *recorded != job.version) {
      manager.set_state(core::state::Ready{*recorded});
    } else {
      manager.set_state(core::state::NotInstalled{});
    }
  }

  // The steps of the run, in order. Each answers whether the run goes on: one that ends it has written its
  // final state (and, for an early failure, the event).
  bool prepare_game_dir();
  bool take_marker();
  std::string choose_url(const std::string& given, const char* local, const char* what) const;
  bool fetch_manifest(const std::string& manifest_url, OpenedManifest& opened);
  std::vector<FileSpec> load_previous(SqliteDb& db);
  bool take_finished_files(const std::vector<FileSpec>& new_files, std::vector<FileSpec>& previous,
                           std::vector<FileSpec>& finished);
  bool pre_check(const std::vector<FileSpec>& previous, bool fresh, bool& pre_check_bad);
  bool patch(const std::vector<FileSpec>& new_files, const std::vector<FileSpec>& previous,
             const std::string& chunks_url);
  bool post_check_and_repair(const std::vector<FileSpec>& new_files, const std::string& chunks_url);
  void purge(const std::vector<FileSpec>& previous, const std::vector<FileSpec>& new_files);
  void record(SqliteDb& db, const std::string& raw_manifest);

  void run();
};

// Creates the game directory and proves it, and the install directory when that is another, writable.
bool Run::prepare_game_dir() {
  const std::string& game_dir = job.game_dir;
  std::error_code ec;
  fs::create_directories(game_dir, ec);
  if (ec) {
    auto text = core::from_io(game_dir, core::IoOperation::CreateDirectory, ec).to_string();
    early_failure(text, text);
    return false;
  }
  if (auto r = core::write_probe(game_dir); !r) {
    auto text = r.error().to_string();
    early_failure("Preflight check failed: " + text, text);
    return false;
  }
  if (fs::path(job.install_dir) != fs::path(game_dir)) {
    if (auto r = core::write_probe(job.install_dir); !r) {
      auto text = r.error().to_string();
      early_failure("Preflight check failed on install dir: " + text, text);
      return false;
    }
  }
  return true;
}

// Whether an unfinished run left its marker (any kind of entry counts); the marker is then set for this run.
bool Run::take_marker() {
  struct stat st {};
  const bool found = ::lstat((job.game_dir + "/" + core::kPatchMarkerName).c_str(), &st) == 0;
  core::set_patch_marker(job.game_dir, true);
  return found;
}

// The local server's URL in local-server mode, else the command's, upgraded to https.
std::string Run::choose_url(const std::string& given, const char* local, const char* what) const {
  if (!job.local_server) return ensure_https(given);
  log::info(log::kLib, "Local server mode enabled - using {} from: {}", what, local);
  return local;
}

bool Run::fetch_manifest(const std::string& manifest_url, OpenedManifest& opened) {
  ManifestFetchOptions options;
  options.cancel = &cancel;
  auto fetched = open_manifest(manifest_url, manager, options);
  if (!fetched && fetched.error().is_cancelled()) {
    log::info(log::kLib, "Patching cancelled while fetching the manifest");
    finish_cancelled();
    return false;
  }
  if (!fetched) {
    auto text = "Failed to load manifest: " + fetched.error().to_string();
    early_failure(text, text);
    return false;
  }
  opened = std::move(fetched.value());
  return true;
}

// The manifest the last successful run stored; none (a fresh install) when there is none or it no longer
// parses.
std::vector<FileSpec> Run::load_previous(SqliteDb& db) {
  std::optional<std::vector<FileSpec>> parsed;
  if (auto stored = core::load_manifest(db)) parsed = parse_previous_manifest(std::move(*stored));
  if (!parsed) {
    log::info(log::kLib, "No previous manifest (fresh install)");
    return {};
  }
  log::info(log::kLib, "Previous manifest: {} files", parsed->size());
  return std::move(*parsed);
}

// After an unfinished run, the files it already rewrote hold the new manifest's content, not the previous
// one's. They go from `previous` to `finished` under their new entries, so that no check against the old
// hash deletes them, planning finds them up to date and their chunks are looked for where they now lie.
bool Run::take_finished_files(const std::vector<FileSpec>& new_files, std::vector<FileSpec>& previous,
                              std::vector<FileSpec>& finished) {
  auto found = find_finished_files(job.game_dir, new_files, previous, manager, cancel, job.patch_workers);
  if (found.cancelled) {
    log::info(log::kLib, "Patching cancelled during validation");
    finish_cancelled();
    return false;
  }
  if (found.indices.empty()) return true;
  std::unordered_set<std::string_view> done;
  for (std::size_t i : found.indices) done.insert(new_files[i].path);
  std::erase_if(previous, [&](const FileSpec& f) { return done.contains(f.path); });
  for (std::size_t i : found.indices) finished.push_back(new_files[i]);
  return true;
}

// With validate, checks the previous manifest's files (deleting the bad ones) before patching. Without a
// previous manifest nothing is known to be sound.
bool Run::pre_check(const std::vector<FileSpec>& previous, bool fresh, bool& pre_check_bad) {
  pre_check_bad = fresh;
  if (job.validate && !previous.empty()) {
    auto v = validate_files_with_hash(job.game_dir, previous, manager, cancel, job.patch_workers);
    if (v.cancelled) {
      log::info(log::kLib, "Patching cancelled during validation");
      finish_cancelled();
      return false;
    }
    pre_check_bad = v.invalid + v.missing > 0;
  }
  if (cancel.load()) {
    log::info(log::kLib, "Patching cancelled before processing");
    finish_cancelled();
    return false;
  }
  return true;
}

bool Run::patch(const std::vector<FileSpec>& new_files, const std::vector<FileSpec>& previous,
                const std::string& chunks_url) {
  auto outcome = process_manifest_changes_bundle_centric(new_files, previous, job.game_dir, chunks_url,
                                                         cancel, manager, job.patch_workers);
  if (!outcome) {
    late_failure("Patching failed: " + outcome.error().to_string());
    return false;
  }
  if (*outcome == PatchOutcome::Cancelled) {
    log::info(log::kLib, "Patching cancelled.");
    finish_cancelled();
    return false;
  }
  log::info(log::kLib, "Patching done.");
  return true;
}

// Validates the new files and rebuilds what is bad, at most kRepairLimit times. Validation deletes the bad
// files, so a driver pass with the new manifest on both sides rebuilds exactly those.
bool Run::post_check_and_repair(const std::vector<FileSpec>& new_files, const std::string& chunks_url) {
  log::info(log::kLib, "Running post-patch validation + auto-repair...");
  for (int pass = 0;; ++pass) {
    auto v = validate_files_with_hash(job.game_dir, new_files, manager, cancel, job.patch_workers);
    if (v.cancelled) {
      log::info(log::kLib, "Patching cancelled during post-patch validation");
      finish_cancelled();
      return false;
    }
    const std::uint64_t bad = v.invalid + v.missing;
    if (bad == 0) {
      log::info(log::kLib, "Post-patch validation passed.");
      return true;
    }
    if (pass == kRepairLimit) {
      late_failure(fmt::format(
          "Post-patch validation still failing after {} repair attempts: {} invalid, {} missing files",
          kRepairLimit, v.invalid, v.missing));
      return false;
    }
    log::info(log::kLib, "Post-patch validation found {} bad files — auto-repairing (attempt {}/{})...", bad,
              pass + 1, kRepairLimit);
    auto repair = process_manifest_changes_bundle_centric(new_files, new_files, job.game_dir, chunks_url,
                                                          cancel, manager, job.patch_workers);
    if (!repair) {
      late_failure("Auto-repair failed: " + repair.error().to_string());
      return false;
    }
    if (*repair == PatchOutcome::Cancelled) {
      log::info(log::kLib, "Patching cancelled during auto-repair");
      finish_cancelled();
      return false;
    }
    log::info(log::kLib, "Auto-repair pass completed, re-validating...");
  }
}

void Run::purge(const std::vector<FileSpec>& previous, const std::vector<FileSpec>& new_files) {
  auto obsolete = find_obsolete_files(previous, new_files);
  if (obsolete.empty()) return;
  log::info(log::kLib, "Removing {} obsolete files", obsolete.size());
  ensure_purge_files(obsolete, job.game_dir, new_files);
}

// Stores the manifest and the version, clears the marker and reports success.
void Run::record(SqliteDb& db, const std::string& raw_manifest) {
  if (auto r = core::save_manifest(db, raw_manifest); !r) {
    return late_failure("Failed to save manifest to database: " + r.error().to_string());
  }
  // Without the recorded version the launcher would not know what is installed: that is no success.
  if (auto r = core::set_version(job.slug, job.version); !r) {
    return late_failure("Failed to record installed version: " + r.error());
  }
  core::set_patch_marker(job.game_dir, false);
  manager.set_state(core::state::Ready{job.version});
  app.emit(kPatchingDone, OJson(true));
}

void Run::run() {
  cancel.store(false);
  const std::string& game_dir = job.game_dir;
  if (!prepare_game_dir()) return;

  const bool marker_found = take_marker();
  auto db = core::open_database(game_dir + "/" + core::kGameDbName);
  if (!db) {
    auto text = db.error().to_string();
    return early_failure(text, text);
  }

  manager.set_state(core::patching_scan(core::scan::FetchingManifest{}));
  const std::string manifest_url = choose_url(job.manifest_url, kLocalManifestUrl, "manifest");
  const std::string chunks_url = choose_url(job.chunks_url, kLocalChunksUrl, "chunks");
  OpenedManifest opened;
  if (!fetch_manifest(manifest_url, opened)) return;
  const std::vector<FileSpec>& new_files = opened.files;
  const std::vector<FileSpec> previous = load_previous(*db);

  // What the game folder holds now: the previous manifest's files, and the new manifest's where an
  // unfinished run got to.
  std::vector<FileSpec> on_disk = previous;
  std::vector<FileSpec> finished;
  if (marker_found && !take_finished_files(new_files, on_disk, finished)) return;

  bool pre_check_bad = false;
  if (!pre_check(on_disk, previous.empty(), pre_check_bad)) return;
  on_disk.insert(on_disk.end(), finished.begin(), finished.end());
  if (!patch(new_files, on_disk, chunks_url)) return;

  const bool post_check = marker_found || (job.validate && pre_check_bad);
  if (!post_check && !job.validate) {
    log::info(log::kLib, "Clean patch run (no prior incomplete marker) — skipping post-patch validation");
  }
  if (post_check && !post_check_and_repair(new_files, chunks_url)) return;

  purge(previous, new_files);
  record(*db, opened.raw);
}

}  // namespace

std::optional<std::vector<FileSpec>> parse_previous_manifest(std::string text) {
  auto parsed = parse_manifest_json(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value());
}

Result<void, std::string> run_patch(AppHandle& app, const PatchJob& job) {
  bool expected = false;
  if (!g_patch_active.compare_exchange_strong(expected, true)) {
    log::warn(log::kLib, "Refused a second patch run while one is in progress");
    return err(std::string(kPatchInProgress));
  }
  ActiveRun active;
  GameDirLock lock = lock_game_dir(job.game_dir);
  if (lock.busy) {
    log::warn(log::kLib, "Refused a patch run: another process is patching {}", job.game_dir);
    return err(std::string(kPatchInProgress));
  }
  raise_descriptor_limit();
  Run run{app, job, GameStateManager(app), CANCEL_FLAG};
  run.run();
  return {};
}

Result<void, std::string> patch_command(AppHandle& app, PatchJob job) {
  auto install = core::get_install_dir(app);
  if (!install) return err(std::move(install.error()));
  auto game = core::get_game_dir(app, job.slug);
  if (!game) return err(std::move(game.error()));
  job.game_dir = game->string();
  job.install_dir = *install;
  return run_patch(app, job);
}

}  // namespace dhv::patch
