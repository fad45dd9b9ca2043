#include "patch/driver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "patch/assembly.hpp"
#include "patch/download.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/remediation.hpp"
#include "patch/worker_count.hpp"
#include "platform/disks.hpp"
#include "platform/log.hpp"
#include "platform/saturating.hpp"
#include "platform/task_group.hpp"
#include "platform/utf8.hpp"

namespace dhv::patch {

namespace fs = std::filesystem;
using core::PatchError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMargin = 536870912;  // 512 MiB
constexpr double kGiB = 1073741824.0;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void walk_dir(const std::string& dir, std::uint64_t& count) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (is_valid_utf8(name) && is_temporary_name(name) && ::unlink(path.c_str()) == 0) ++count;
    } else if (S_ISDIR(st.st_mode)) {
      walk_dir(path, count);
    }
  }
  ::closedir(d);
}

bool has_dotdot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

std::uint64_t sum_total_size(const BundleAnalysis& a) {
  std::uint64_t total = 0;
  for (const auto& f : a.files_to_process) total = saturating_add(total, f.total_size);
  return total;
}

// Download error beats everything except a cancellation; then the assembly's.
Result<void, PatchError> pick_result(const Result<void, PatchError>& download,
                                     const Result<void, PatchError>& assembly) {
  if (download.ok()) return assembly;
  if (!download.error().is_cancelled()) return download;
  if (!assembly.ok()) return assembly;
  return download;
}

void log_summary(const BundleAnalysis& a, double secs, std::uint64_t processed, std::uint64_t downloaded) {
  const std::string rule(40, '=');
  std::uint64_t saved = processed > downloaded ? processed - downloaded : 0;
  log::info(log::kManifest, "Download and assembly phases completed successfully");
  log::info(log::kManifest, "\n{}", rule);
  log::info(log::kManifest, "PATCH DOWNLOAD COMPLETED");
  log::info(log::kManifest, "  Time elapsed: {:.2f}s", secs);
  log::info(log::kManifest, "  Files processed: {}", a.files_to_process.size());
  log::info(log::kManifest, "  Bundles downloaded: {}", a.bundles_to_download.size());
  log::info(log::kManifest, "  Bundles reused: {}", a.cached_bundles.size());
  log::info(log::kManifest, "  Total processed: {} MB", processed / kMiB);
  log::info(log::kManifest, "  Bytes downloaded: {} MB", downloaded / kMiB);
  log::info(log::kManifest, "  Bytes saved (dedup): {} MB", saved / kMiB);
  if (processed > 0) {
    log::info(log::kManifest, "  Bandwidth saved: {:.1f}%", static_cast<double>(saved) / processed * 100.0);
  }
  log::info(log::kManifest, "  Average speed: {:.2f} MB/s", secs > 0 ? processed / double(kMiB) / secs : 0.0);
  log::info(log::kManifest, "{}", rule);
}

// A stage on a thread of the group: an exception escaping it becomes the given error, and so does a thread
// that cannot be started (with the system's reason).
class StageThread {
 public:
  template <class F>
  StageThread(TaskGroup& group, F fn, std::string panic_text) : panic_(std::move(panic_text)) {
    auto spawned = group.spawn(std::move(fn));
    if (spawned) {
      task_.emplace(std::move(spawned).value());
    } else {
      start_error_ = fmt::format("{}: {}", panic_, spawned.error());
    }
  }
  bool started() const { return task_.has_value(); }
  Result<void, PatchError> join() {
    if (!task_) return err(PatchError::other(start_error_));
    auto ended = task_->join();
    if (!ended) return err(PatchError::other(panic_));
    return std::move(ended.value());
  }

 private:
  std::string panic_;
  std::string start_error_;
  std::optional<TaskHandle<Result<void, PatchError>>> task_;
};

// Raises the progress reporter's stop on every way out, so the group never waits for a reporter that was
// not told to stop.
struct StopProgress {
  std::mutex& mu;
  std::condition_variable& cv;
  bool& stop;
  void operator()() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
  ~StopProgress() { (*this)(); }
};

}  // namespace

std::uint64_t cleanup_stale_tmp_files(const std::string& game_dir) {
  std::uint64_t count = 0;
  walk_dir(game_dir, count);
  return count;
}

ChunkIndex build_chunk_index(const std::vector<FileSpec>& previous_files, const std::string& game_dir) {
  ChunkIndex index;
  for (const auto& f : previous_files) {
    fs::path rel(f.path);
    struct stat st {};
    std::string full = game_dir + "/" + f.path;
    bool present =
        !rel.is_absolute() && !has_dotdot(rel) && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!present) {
      log::info(log::kManifest, "Skipping missing chunk source: {}", f.path);
      continue;
    }
    for (const auto& c : f.chunks) {
      index.try_emplace(ChunkKey{c.crc, c.length}, ChunkSource{c.offset, f.path});
    }
  }
  return index;
}

std::uint64_t disk_space_needed(const BundleAnalysis& a) {
  std::uint64_t total = sum_total_size(a);
  return saturating_add(saturating_add(saturating_add(total, total), a.total_download_bytes), kMargin);
}

Result<void, PatchError> check_disk_space(std::uint64_t need, std::optional<std::uint64_t> available,
                                          const std::string& game_dir) {
  if (!available) {
    log::warn(log::kManifest, "Could not determine available disk space, proceeding anyway");
    return {};
  }
  double need_gb = need / kGiB, avail_gb = *available / kGiB;
  log::info(log::kManifest, "Disk space check: need {:.2f} GB (incl. 512 MB margin), available {:.2f} GB",
            need_gb, avail_gb);
  if (*available >= need) return {};
  std::string text = fmt::format(
      "Not enough disk space. Need {:.1f} GB but only {:.1f} GB available. Please free up disk space and try "
      "again.",
      need_gb, avail_gb);
  log::error(log::kManifest, "{}", text);
  return err(PatchError::file(PatchError::Kind::DiskFull, core::IoOperation::WriteTo, game_dir, text));
}

Result<PatchOutcome, PatchError> process_manifest_changes_bundle_centric(
    const std::vector<FileSpec>& new_files, const std::vector<FileSpec>& previous_files,
    const std::string& game_dir, const std::string& chunks_url, std::atomic<bool>& cancel,
    core::GameStateManager& manager, std::optional<std::uint64_t> patch_workers) {
  std::uint64_t total_bytes = 0;
  for (const auto& f : new_files) total_bytes = saturating_add(total_bytes, file_total_size(f));
  auto start = Clock::now();

  if (auto n = cleanup_stale_tmp_files(game_dir)) {
    log::info(log::kManifest, "Removed {} stale .dhv_tmp file(s) before patching", n);
  }
  const std::string rule(40, '=');
  log::info(log::kManifest, "{}", rule);
  log::info(log::kManifest, "PATCH DOWNLOAD STARTED (BUNDLE-CENTRIC MODE)");
  log::info(log::kManifest, "  Total size to process: {} MB ({} files)", total_bytes / kMiB,
            new_files.size());
  log::info(log::kManifest, "{}", rule);

  const std::string bundle_dir = fmt::format("{}/.bundles", game_dir);
  {
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (!ec) {
      if (auto made = prepare_bundle_dir(bundle_dir); !made) ec = made.error();
    }
    if (ec) {
      auto e = core::from_io(bundle_dir, core::IoOperation::CreateDirectory, ec);
      log::error(log::kManifest, "Failed to create bundles directory: {}", e.to_string());
      return err(std::move(e));
    }
  }

  // Before the index: an entry in the way may itself be a chunk source, and must not be counted as one.
  clear_blocking_entries(new_files, previous_files, game_dir);
  if (auto aliases = check_name_aliases(new_files, game_dir); !aliases) {
    log::error(log::kManifest, "{}", aliases.error().to_string());
    return err(std::move(aliases.error()));
  }

  log::info(log::kManifest, "Building chunk index from previous manifest...");
  auto index_start = Clock::now();
  ChunkIndex index = build_chunk_index(previous_files, game_dir);
  log::info(log::kManifest, "Built chunk index: {} chunks from {} files in {:.2f}s", index.size(),
            previous_files.size(), seconds_since(index_start));
  log::info(log::kManifest, "Chunk index: {} existing chunks available for deduplication\n", index.size());

  manager.set_state(core::patching_scan(core::scan::PlanningWork{}));
  auto analysis = std::make_shared<const BundleAnalysis>(
      analyze_bundles_with_resume(new_files, previous_files, game_dir, bundle_dir, index));
  if (cancel.load()) {
    log::info(log::kManifest, "Operation cancelled during analysis");
    return PatchOutcome::Cancelled;
  }

  {
    std::error_code ec;
    fs::path where = fs::canonical(game_dir, ec);
    if (ec) where = game_dir;
    std::optional<std::uint64_t> available;
    if (auto disk = find_disk_for_path(list_disks(), where)) available = disk->available_bytes;
    if (auto r = check_disk_space(disk_space_needed(*analysis), available, game_dir); !r) {
      return err(std::move(r.error()));
    }
  }

  const std::uint64_t files_total = analysis->files_to_process.size();
  const std::uint64_t assembly_bytes = sum_total_size(*analysis);
  std::atomic<std::uint64_t> download_total{analysis->total_download_bytes};
  manager.set_state(
      core::patching_processing({0, download_total, 0, 0.0}, {0, files_total, 0, assembly_bytes}));
  log::info(log::kManifest, "\n=== Starting Parallel Pipeline: Downloads + Assembly ===");
  const unsigned workers = choose_patch_workers(patch_workers, available_cores());

  std::atomic<std::uint64_t> bytes_downloaded{0}, bytes_stored{0}, bytes_processed{0}, files_assembled{0},
      bytes_assembled{0};

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool progress_stop = false;
  // Reports until the stages have ended, then once more, so that the final figures are shown.
  auto report = [&] {
    auto t0 = Clock::now();
    std::unique_lock lock(stop_mu);
    for (;;) {
      const bool last = progress_stop;
      lock.unlock();
      std::uint64_t stored = bytes_stored.load();
      double elapsed = seconds_since(t0);
      manager.update_download(stored, download_total.load(), 0, elapsed > 0 ? stored / elapsed : 0.0);
      manager.update_assembly(files_assembled.load(), files_total, bytes_assembled.load(), assembly_bytes);
      lock.lock();
      if (last) break;
      stop_cv.wait_for(lock, std::chrono::milliseconds(150), [&] { return progress_stop; });
    }
  };
  TaskGroup progress_group;
  StopProgress stop_progress{stop_mu, stop_cv, progress_stop};
  // Progress is only shown: when its thread cannot be started the run goes on without it.
  auto progress = progress_group.spawn(report);

  // One pass of the download and assembly stages side by side over a plan. Files that failed their hash
  // after being built with local chunks are set aside into `set_aside` (manifest indices) when it is given.
  auto run_stages = [&](const BundleAnalysis& plan,
                        std::vector<std::size_t>* set_aside) -> Result<void, PatchError> {
    PipelineState state(cancel);
    TaskGroup stages;
    StageThread download(
        stages,
        [&]() -> Result<void, PatchError> {
          auto r = download_bundles_parallel(plan, bundle_dir, chunks_url, cancel, bytes_downloaded,
                                             bytes_stored, &state, workers);
          if (!r) state.set_download_error(r.error());
          return r;
        },
        "Download thread panicked");
    if (!download.started()) cancel.store(true);
    StageThread assembly(
        stages,
        [&]() {
          return assemble_files_pipeline(plan, game_dir, bundle_dir, state,
                                         {bytes_processed, files_assembled, bytes_assembled}, workers,
                                         set_aside);
        },
        "Assembly thread panicked");

    log::info(log::kManifest, "Waiting for download thread to complete...");
    auto download_result = download.join();
    log::info(log::kManifest, "Download thread joined");
    log::info(log::kManifest, "Waiting for assembly thread to complete...");
    auto assembly_result = assembly.join();
    log::info(log::kManifest, "Assembly thread joined");
    return pick_result(download_result, assembly_result);
  };

  std::vector<std::size_t> set_aside;
  auto picked = run_stages(*analysis, &set_aside);
  if (picked.ok() && !set_aside.empty()) {
    // A local source can be damaged without anyone knowing (a file without a hash is never validated):
    // building from it again would fail the same way in every later run. These files come from bundles
    // alone; the files they would have copied from stay as they are.
    log::warn(log::kManifest,
              "{} file(s) built with local chunks failed their hash check; rebuilding them "
              "from downloaded bundles",
              set_aside.size());
    std::vector<FileSpec> again;
    for (std::size_t i : set_aside) again.push_back(new_files[i]);
    const BundleAnalysis from_bundles = analyze_bundles_with_resume(again, {}, game_dir, bundle_dir, {});
    download_total.fetch_add(from_bundles.total_download_bytes);
    picked = run_stages(from_bundles, nullptr);
  }
  stop_progress();
  if (progress) {
    if (auto ended = progress->join(); !ended)
      log::warn(log::kManifest, "Progress reports stopped early: {}", ended.error().message);
  }

  if (picked.ok()) {
    log_summary(*analysis, seconds_since(start), bytes_processed.load(), bytes_downloaded.load());
    return PatchOutcome::Completed;
  }
  if (auto n = cleanup_stale_tmp_files(game_dir)) {
    log::info(log::kManifest, "Removed {} stale .dhv_tmp file(s) after patch stopped", n);
  }
  if (picked.error().is_cancelled()) {
    log::info(log::kManifest, "Operation cancelled");
    return PatchOutcome::Cancelled;
  }
  log::error(log::kManifest, "Patch pipeline failed: {}", picked.error().to_string());
  return err(std::move(picked.error()));
}

}  // namespace dhv::patch
