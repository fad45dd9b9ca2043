#include "patch/patch_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>

#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "core/preflight.hpp"
#include "patch/cancel_flag.hpp"
#include "patch/driver.hpp"
#include "patch/obsolete.hpp"
#include "patch/remediation.hpp"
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

  void run();
};

void Run::run() {
  cancel.store(false);
  const std::string& game_dir = job.game_dir;

  {
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec) {
      auto text = core::from_io(game_dir, core::IoOperation::CreateDirectory, ec).to_string();
      return early_failure(text, text);
    }
  }
  if (auto r = core::write_probe(game_dir); !r) {
    auto text = r.error().to_string();
    return early_failure("Preflight check failed: " + text, text);
  }
  if (fs::path(job.install_dir) != fs::path(game_dir)) {
    if (auto r = core::write_probe(job.install_dir); !r) {
      auto text = r.error().to_string();
      return early_failure("Preflight check failed on install dir: " + text, text);
    }
  }

  struct stat st {};
  const bool marker_found = ::lstat((game_dir + "/" + core::kPatchMarkerName).c_str(), &st) == 0;
  core::set_patch_marker(game_dir, true);

  auto db = core::open_database(game_dir + "/" + core::kGameDbName);
  if (!db) {
    auto text = db.error().to_string();
    return early_failure(text, text);
  }

  manager.set_state(core::patching_scan(core::scan::FetchingManifest{}));
  std::string manifest_url, chunks_url;
  if (job.local_server) {
    manifest_url = kLocalManifestUrl;
    log::info(log::kLib, "Local server mode enabled - using manifest from: {}", manifest_url);
  } else {
    manifest_url = ensure_https(job.manifest_url);
  }
  if (job.local_server) {
    chunks_url = kLocalChunksUrl;
    log::info(log::kLib, "Local server mode enabled - using chunks from: {}", chunks_url);
  } else {
    chunks_url = ensure_https(job.chunks_url);
  }

  auto opened = open_manifest(manifest_url, manager);
  if (!opened) {
    auto text = "Failed to load manifest: " + opened.error().to_string();
    return early_failure(text, text);
  }
  const std::vector<FileSpec>& new_files = opened->files;

  std::vector<FileSpec> previous;
  std::optional<std::vector<FileSpec>> parsed;
  if (auto stored = core::load_manifest(*db)) parsed = parse_previous_manifest(std::move(*stored));
  if (parsed) {
    log::info(log::kLib, "Previous manifest: {} files", parsed->size());
    previous = std::move(*parsed);
  } else {
    log::info(log::kLib, "No previous manifest (fresh install)");
  }

  bool pre_check_bad = previous.empty();
  if (job.validate && !previous.empty()) {
    auto v = validate_files_with_hash(game_dir, previous, manager, cancel, job.patch_workers);
    if (v.cancelled) {
      log::info(log::kLib, "Patching cancelled during validation");
      return finish_cancelled();
    }
    pre_check_bad = v.invalid + v.missing > 0;
  }
  if (cancel.load()) {
    log::info(log::kLib, "Patching cancelled before processing");
    return finish_cancelled();
  }

  auto outcome = process_manifest_changes_bundle_centric(new_files, previous, game_dir, chunks_url, cancel,
                                                         manager, job.patch_workers);
  if (!outcome) return late_failure("Patching failed: " + outcome.error().to_string());
  if (*outcome == PatchOutcome::Cancelled) {
    log::info(log::kLib, "Patching cancelled.");
    return finish_cancelled();
  }
  log::info(log::kLib, "Patching done.");

  const bool post_check = marker_found || (job.validate && pre_check_bad);
  if (!post_check && !job.validate) {
    log::info(log::kLib, "Clean patch run (no prior incomplete marker) — skipping post-patch validation");
  }
  if (post_check) {
    log::info(log::kLib, "Running post-patch validation + auto-repair...");
    for (int pass = 0;; ++pass) {
      auto v = validate_files_with_hash(game_dir, new_files, manager, cancel, job.patch_workers);
      if (v.cancelled) {
        log::info(log::kLib, "Patching cancelled during post-patch validation");
        return finish_cancelled();
      }
      const std::uint64_t bad = v.invalid + v.missing;
      if (bad == 0) {
        log::info(log::kLib, "Post-patch validation passed.");
        break;
      }
      if (pass == kRepairLimit) {
        return late_failure(fmt::format(
            "Post-patch validation still failing after {} repair attempts: {} invalid, {} missing files",
            kRepairLimit, v.invalid, v.missing));
      }
      log::info(log::kLib, "Post-patch validation found {} bad files — auto-repairing (attempt {}/{})...",
                bad, pass + 1, kRepairLimit);
      auto repair = process_manifest_changes_bundle_centric(new_files, new_files, game_dir, chunks_url,
                                                            cancel, manager, job.patch_workers);
      if (!repair) return late_failure("Auto-repair failed: " + repair.error().to_string());
      if (*repair == PatchOutcome::Cancelled) {
        log::info(log::kLib, "Patching cancelled during auto-repair");
        return finish_cancelled();
      }
      log::info(log::kLib, "Auto-repair pass completed, re-validating...");
    }
  }

  auto obsolete = find_obsolete_files(previous, new_files);
  if (!obsolete.empty()) {
    log::info(log::kLib, "Removing {} obsolete files", obsolete.size());
    ensure_purge_files(obsolete, game_dir, new_files);
  }

  if (auto r = core::save_manifest(*db, opened->raw); !r) {
    return late_failure("Failed to save manifest to database: " + r.error().to_string());
  }
  // Without the recorded version the launcher would not know what is installed: that is no success.
  if (auto r = core::set_version(job.slug, job.version); !r) {
    return late_failure("Failed to record installed version: " + r.error());
  }
  core::set_patch_marker(game_dir, false);
  manager.set_state(core::state::Ready{job.version});
  app.emit(kPatchingDone, OJson(true));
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
