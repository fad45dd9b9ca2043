#include "patch/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "patch/assembly.hpp"
#include "patch/download.hpp"
#include "patch/folder_clearing.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/worker_count.hpp"
#include "platform/disks.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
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

// Deletes the regular temporary files below the folder open at `dir`, never entering a link.
void remove_tmp_files(int dir, std::uint64_t& count) {
  for (const std::string& name : entry_names(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (is_valid_utf8(name) && is_temporary_name(name) && ::unlinkat(dir, name.c_str(), 0) == 0) ++count;
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      remove_tmp_files(sub.get(), count);
    }
  }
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

// What the two stages count as they go; the progress reporter and the summary read it.
struct StageCounters {
  std::atomic<std::uint64_t> bytes_downloaded{0};
  std::atomic<std::uint64_t> bytes_stored{0};
  std::atomic<std::uint64_t> bytes_processed{0};
  std::atomic<std::uint64_t> files_assembled{0};
  std::atomic<std::uint64_t> bytes_assembled{0};
};

// The figures the progress reports measure the counters against. The download total grows when a rebuild
// pass adds bundles.
struct ProgressTotals {
  std::atomic<std::uint64_t> download_bytes{0};
  std::uint64_t files = 0;
  std::uint64_t assembly_bytes = 0;
};

// Reports the stages' progress into the game state every 150 ms until stopped, then once more, so that the
// final figures are shown. Progress is only shown: when its thread cannot be started the run goes on without
// it. It is stopped on every way out, so its group never waits for a reporter that was not told to stop.
class ProgressReporter {
 public:
  ProgressReporter(core::GameStateManager& manager, const StageCounters& counters,
                   const ProgressTotals& totals)
      : manager_(manager),
        counters_(counters),
        totals_(totals),
        thread_(group_.spawn([this] { report(); })) {}
  ~ProgressReporter() { stop(); }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (!thread_.ok() || joined_) return;
    joined_ = true;
    if (auto ended = thread_.value().join(); !ended)
      log::warn(log::kManifest, "Progress reports stopped early: {}", ended.error().message);
  }

 private:
  void report() {
    const auto t0 = Clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
      const bool last = stop_;
      lock.unlock();
      std::uint64_t stored = counters_.bytes_stored.load();
      double elapsed = seconds_since(t0);
      manager_.update_download(stored, totals_.download_bytes.load(), 0,
                               elapsed > 0 ? stored / elapsed : 0.0);
      manager_.update_assembly(counters_.files_assembled.load(), totals_.files,
                               counters_.bytes_assembled.load(), totals_.assembly_bytes);
      lock.lock();
      if (last) break;
      cv_.wait_for(lock, std::chrono::milliseconds(150), [&] { return stop_; });
    }
  }

  core::GameStateManager& manager_;
  const StageCounters& counters_;
  const ProgressTotals& totals_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  TaskGroup group_;
  Result<TaskHandle<void>, std::string> thread_;
  bool joined_ = false;
};

std::uint64_t total_size_of(const std::vector<FileSpec>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total = saturating_add(total, file_total_size(f));
  return total;
}

void log_banner(const std::vector<FileSpec>& new_files, std::uint64_t total_bytes) {
  const std::string rule(40, '=');
  log::info(log::kManifest, "{}", rule);
  log::info(log::kManifest, "PATCH DOWNLOAD STARTED (BUNDLE-CENTRIC MODE)");
  log::info(log::kManifest, "  Total size to process: {} MB ({} files)", total_bytes / kMiB,
            new_files.size());
  log::info(log::kManifest, "{}", rule);
}

// The free space of the file system that holds the game directory, when it can be told. The partial bundle
// files count as free: the run resumes or replaces them, and space they hold must not stop it.
Result<void, PatchError> check_space_for(const BundleAnalysis& analysis, const std::string& game_dir) {
  std::error_code ec;
  fs::path where = fs::canonical(game_dir, ec);
  if (ec) where = game_dir;
  std::optional<std::uint64_t> available;
  if (auto disk = find_disk_for_path(list_disks(), where))
    available = saturating_add(disk->available_bytes, partial_bundle_bytes(bundle_dir_of(game_dir)));
  return check_disk_space(disk_space_needed(analysis), available, game_dir);
}

// The six inputs of a driver call, and the --patch-workers override.
struct DriverInputs {
  const std::vector<FileSpec>& new_files;
  const std::vector<FileSpec>& previous_files;
  const std::string& game_dir;
  const std::string& chunks_url;
  std::atomic<bool>& cancel;
  core::GameStateManager& manager;
  std::optional<std::uint64_t> patch_workers;
};

// One driver call: its inputs, the bundle folder and the counters its stages share.
struct DriverRun {
  explicit DriverRun(const DriverInputs& inputs) : in(inputs), bundle_dir(bundle_dir_of(inputs.game_dir)) {}

  const DriverInputs in;
  const std::string bundle_dir;
  StageCounters counters;
  PatchWorkers workers;

  Result<void, PatchError> prepare_folders();
  ChunkIndex index_chunks_on_disk() const;
  Result<void, PatchError> run_pipeline(const BundleAnalysis& analysis);
  Result<void, PatchError> run_stages(const BundleAnalysis& plan, std::vector<std::size_t>* set_aside);
  Result<void, PatchError> rebuild_from_bundles(const std::vector<std::size_t>& set_aside,
                                                ProgressTotals& totals);
  Result<PatchOutcome, PatchError> finish(Result<void, PatchError> picked, const BundleAnalysis& analysis,
                                          Clock::time_point start);
};

// The game and bundle folders, and nothing in the way of the files to write.
Result<void, PatchError> DriverRun::prepare_folders() {
  std::error_code ec;
  fs::create_directories(in.game_dir, ec);
  if (!ec) {
    if (auto made = prepare_bundle_dir(bundle_dir); !made) ec = made.error();
  }
  if (ec) {
    auto e = core::from_io(bundle_dir, core::IoOperation::CreateDirectory, ec);
    log::error(log::kManifest, "Failed to create bundles directory: {}", e.to_string());
    return err(std::move(e));
  }
  // Before the index: an entry in the way may itself be a chunk source, and must not be counted as one.
  clear_blocking_entries(in.new_files, in.previous_files, in.game_dir);
  if (auto aliases = check_name_aliases(in.new_files, in.game_dir); !aliases) {
    log::error(log::kManifest, "{}", aliases.error().to_string());
    return err(std::move(aliases.error()));
  }
  return {};
}

ChunkIndex DriverRun::index_chunks_on_disk() const {
  log::info(log::kManifest, "Building chunk index from previous manifest...");
  auto index_start = Clock::now();
  ChunkIndex index = build_chunk_index(in.previous_files, in.game_dir);
  log::info(log::kManifest, "Built chunk index: {} chunks from {} files in {:.2f}s", index.size(),
            in.previous_files.size(), seconds_since(index_start));
  log::info(log::kManifest, "Chunk index: {} existing chunks available for deduplication\n", index.size());
  return index;
}

// The stages over the plan with the progress reporter beside them, and the rebuild of files set aside.
Result<void, PatchError> DriverRun::run_pipeline(const BundleAnalysis& analysis) {
  ProgressTotals totals;
  totals.download_bytes = analysis.total_download_bytes;
  totals.files = analysis.files_to_process.size();
  totals.assembly_bytes = sum_total_size(analysis);
  in.manager.set_state(core::patching_processing({0, analysis.total_download_bytes, 0, 0.0},
                                                 {0, totals.files, 0, totals.assembly_bytes}));
  log::info(log::kManifest, "\n=== Starting Parallel Pipeline: Downloads + Assembly ===");
  workers = choose_patch_workers(in.patch_workers, available_cores());

  ProgressReporter progress(in.manager, counters, totals);
  std::vector<std::size_t> set_aside;
  auto picked = run_stages(analysis, &set_aside);
  if (picked.ok() && !set_aside.empty()) picked = rebuild_from_bundles(set_aside, totals);
  progress.stop();
  return picked;
}

// One pass of the download and assembly stages side by side over a plan. Files that failed their hash after
// being built with local chunks are set aside into `set_aside` (manifest indices) when it is given.
Result<void, PatchError> DriverRun::run_stages(const BundleAnalysis& plan,
                                               std::vector<std::size_t>* set_aside) {
  PipelineState state(in.cancel);
  TaskGroup stages;
  StageThread download(
      stages,
      [&]() -> Result<void, PatchError> {
        auto r =
            download_bundles_parallel(plan, bundle_dir, in.chunks_url, in.cancel, counters.bytes_downloaded,
                                      counters.bytes_stored, &state, workers.download);
        if (!r) state.set_download_error(r.error());
        return r;
      },
      "Download thread panicked");
  if (!download.started()) in.cancel.store(true);
  StageThread assembly(
      stages,
      [&]() {
        return assemble_files_pipeline(
            plan, in.game_dir, bundle_dir, state,
            {counters.bytes_processed, counters.files_assembled, counters.bytes_assembled}, workers.assembly,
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
}

// A local source can be damaged without anyone knowing (a file without a hash is never validated): building
// from it again would fail the same way in every later run. These files come from bundles alone; the files
// they would have copied from stay as they are.
Result<void, PatchError> DriverRun::rebuild_from_bundles(const std::vector<std::size_t>& set_aside,
                                                         ProgressTotals& totals) {
  log::warn(log::kManifest,
            "{} file(s) built with local chunks failed their hash check; rebuilding them "
            "from downloaded bundles",
            set_aside.size());
  std::vector<FileSpec> again;
  for (std::size_t i : set_aside) again.push_back(in.new_files[i]);
  const BundleAnalysis from_bundles = analyze_bundles_with_resume(again, {}, in.game_dir, bundle_dir, {});
  totals.download_bytes.fetch_add(from_bundles.total_download_bytes);
  return run_stages(from_bundles, nullptr);
}

Result<PatchOutcome, PatchError> DriverRun::finish(Result<void, PatchError> picked,
                                                   const BundleAnalysis& analysis, Clock::time_point start) {
  if (picked.ok()) {
    log_summary(analysis, seconds_since(start), counters.bytes_processed.load(),
                counters.bytes_downloaded.load());
    return PatchOutcome::Completed;
  }
  if (auto n = cleanup_stale_tmp_files(in.game_dir)) {
    log::info(log::kManifest, "Removed {} stale .dhv_tmp file(s) after patch stopped", n);
  }
  if (picked.error().is_cancelled()) {
    log::info(log::kManifest, "Operation cancelled");
    return PatchOutcome::Cancelled;
  }
  log::error(log::kManifest, "Patch pipeline failed: {}", picked.error().to_string());
  return err(std::move(picked.error()));
}

}  // namespace

std::uint64_t cleanup_stale_tmp_files(const std::string& game_dir) {
  std::uint64_t count = 0;
  UniqueFd dir(::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  remove_tmp_files(dir.get(), count);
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

std::uint64_t partial_bundle_bytes(const std::string& bundle_dir) {
  std::uint64_t total = 0;
  UniqueFd dir(::open(bundle_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : entry_names(dir.get())) {
    if (!name.ends_with(kPartialBundleSuffix) && !name.ends_with(kSpanSuffix)) continue;
    if (auto st = sole_file_at(dir.get(), name))
      total = saturating_add(total, static_cast<std::uint64_t>(st->st_size));
  }
  return total;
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
  const std::uint64_t total_bytes = total_size_of(new_files);
  const auto start = Clock::now();
  if (auto n = cleanup_stale_tmp_files(game_dir)) {
    log::info(log::kManifest, "Removed {} stale .dhv_tmp file(s) before patching", n);
  }
  log_banner(new_files, total_bytes);

  DriverRun run({new_files, previous_files, game_dir, chunks_url, cancel, manager, patch_workers});
  if (auto ready = run.prepare_folders(); !ready) return err(std::move(ready.error()));
  const ChunkIndex index = run.index_chunks_on_disk();

  manager.set_state(core::patching_scan(core::scan::PlanningWork{}));
  const BundleAnalysis analysis =
      analyze_bundles_with_resume(new_files, previous_files, game_dir, run.bundle_dir, index);
  if (cancel.load()) {
    log::info(log::kManifest, "Operation cancelled during analysis");
    return PatchOutcome::Cancelled;
  }
  if (auto space = check_space_for(analysis, game_dir); !space) return err(std::move(space.error()));

  auto picked = run.run_pipeline(analysis);
  return run.finish(std::move(picked), analysis, start);
}

}  // namespace dhv::patch
