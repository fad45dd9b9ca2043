#include "patch/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "patch/worker_join.hpp"
#include "platform/crc64.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/saturating.hpp"

namespace dhv::patch {

using core::PatchError;

namespace {

std::string_view short_id(std::string_view id) {
  return id.substr(0, 8);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Received bytes reach the bundle file in writes of this size: fewer calls than libcurl's 16 KiB pieces, few
// enough bytes that they are still in the cache when their checksum is taken and they are written, and
// little for a killed run to lose: what is staged and not yet written is fetched again by the next run.
constexpr std::size_t kStagingBytes = std::size_t{128} << 10;

// The least ceiling of a bundle: room for a bundle much longer than the chunks a manifest names in it.
constexpr std::uint64_t kCeilingFloor = std::uint64_t{64} << 20;

// An attempt that carries a bundle this much further does not use up a retry, or a tenth of the bundle when
// that is less.
constexpr std::uint64_t kProgressBytes = std::uint64_t{1} << 20;

bool is_disk_full(const IoError& e) {
  return e.os_code == ENOSPC || e.os_code == EDQUOT;
}

// Receives one bundle into its partial file "<id>.bin.part", computing its id on the way, so that no whole
// bundle is held in memory. What arrived stays in the partial file when a transfer breaks off (a failure, a
// cancel, a kill), so the next attempt or the next run asks only for the rest; the file takes the bundle's
// final name only once its whole content matched the id.
class BundleReceiver final : public http::BodySink {
 public:
  // `buffer` is the worker's staging buffer of kStagingBytes, reused from bundle to bundle.
  BundleReceiver(std::string part_path, std::vector<unsigned char>& buffer, std::atomic<bool>& cancel)
      : path_(std::move(part_path)), buffer_(buffer), cancel_(cancel) {}
  // A receiver of bytes [first, last] of the bundle into the span file that begins at bundle byte `base`.
  BundleReceiver(std::string span_path, std::vector<unsigned char>& buffer, std::atomic<bool>& cancel,
                 std::uint64_t base, std::uint64_t last)
      : path_(std::move(span_path)), buffer_(buffer), cancel_(cancel), base_(base), last_(last) {}
  BundleReceiver(const BundleReceiver&) = delete;
  BundleReceiver& operator=(const BundleReceiver&) = delete;

  // Takes up the partial file an earlier run left, its bytes read once to carry the id's checksum on. An
  // entry under the name that is not a regular file, cannot be read or holds more than `ceiling` bytes is
  // removed: the bundle starts over.
  void take_up_partial(std::uint64_t ceiling) {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
      if (errno != ENOENT) ::unlink(path_.c_str());
      return;
    }
    // A second name of a file elsewhere is not ours to write into: the name goes, the file stays as it is.
    if (::fstat(fd.get(), &st) != 0 || !is_sole_file(st) ||
        static_cast<std::uint64_t>(st.st_size) > ceiling) {
      ::unlink(path_.c_str());
      return;
    }
    std::uint64_t crc = 0, have = 0;
    // Read from the start of a fresh descriptor; every write after goes to an explicit offset.
    for (;;) {
      auto n = read_some(fd.get(), buffer_.data(), kStagingBytes);
      if (!n) {
        ::unlink(path_.c_str());
        return;
      }
      if (*n == 0) break;
      crc = crc64_update(crc, buffer_.data(), *n);
      have += *n;
    }
    fd_ = std::move(fd);
    written_ = have;
    crc_ = crc;
    resumed_ = have > 0;
  }

  // Takes up the span file an earlier attempt or run left: it goes on after its last byte. An entry under
  // the name that is not a file of the engine's own is removed.
  void take_up_span() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
      if (errno != ENOENT) ::unlink(path_.c_str());
      return;
    }
    if (::fstat(fd.get(), &st) != 0 || !is_sole_file(st)) {
      ::unlink(path_.c_str());
      return;
    }
    fd_ = std::move(fd);
    written_ = static_cast<std::uint64_t>(st.st_size);
  }

  std::uint64_t resume_offset() override {
    flush();  // a failure is kept and raises the cancel flag, which ends the attempts
    return base_ + written_;
  }
  std::optional<std::uint64_t> range_last() const override { return last_; }

  bool begin(std::uint64_t offset) override {
    if (failure_) return false;
    if (offset == base_ + written_ && staged_ == 0) {
      resumed_ = resumed_ || offset > 0;
      return true;
    }
    if (last_) return false;  // a span file never starts over: its bytes before are the earlier spans'.
    // The whole body follows: what the file held is void.
    staged_ = 0;
    written_ = 0;
    crc_ = 0;
    resumed_ = false;
    if (fd_ && ::ftruncate(fd_.get(), 0) != 0) return fail();
    return true;
  }

  bool write(std::string_view piece) override {
    if (failure_) return false;
    if (last_ && base_ + written_ + staged_ + piece.size() > *last_ + 1) return false;
    while (!piece.empty()) {
      if (staged_ == kStagingBytes && !flush()) return false;
      const std::size_t n = std::min(piece.size(), kStagingBytes - staged_);
      std::memcpy(buffer_.data() + staged_, piece.data(), n);
      staged_ += n;
      piece.remove_prefix(n);
    }
    return true;
  }

  // After the last piece: the rest written and the file closed; false (see failure()) when that failed.
  bool finish() {
    if (failure_ || !flush()) return false;
    if (!fd_ && !open()) return false;  // an empty body: an empty file
    if (fd_.close() != 0) return fail();
    return true;
  }
  // Gives the checked file its final name: a rename, no copy.
  bool commit(const std::string& final_path) {
    if (::rename(path_.c_str(), final_path.c_str()) != 0) return fail();
    return true;
  }
  // Writes out what is still staged, so that the next run resumes from every byte that arrived.
  void keep() { flush(); }
  // Drops what was received (bytes that failed the check): the next attempt starts from nothing.
  void discard() {
    fd_.reset();
    ::unlink(path_.c_str());
    staged_ = 0;
    written_ = 0;
    crc_ = 0;
    resumed_ = false;
  }

  std::uint64_t size() const { return written_ + staged_; }
  std::uint64_t crc() const { return crc_; }
  // Whether the content was put together from more than one answer (or run), rather than one whole body.
  bool resumed() const { return resumed_; }
  const std::optional<IoError>& failure() const { return failure_; }

 private:
  bool open() {
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd_) return fail();
    return true;
  }
  bool flush() {
    if (failure_) return false;
    if (staged_ == 0) return true;
    if (!fd_ && !open()) return false;
    crc_ = crc64_update(crc_, buffer_.data(), staged_);
    if (auto w = pwrite_all(fd_.get(), buffer_.data(), staged_, written_); !w)
      return fail(std::move(w.error()));
    written_ += staged_;
    staged_ = 0;
    return true;
  }
  // Keeps the first failure and stops every attempt (and the run: a bundle that cannot be written ends it).
  bool fail(IoError error = IoError::last()) {
    if (!failure_) failure_ = std::move(error);
    cancel_.store(true);
    return false;
  }

  std::string path_;
  std::vector<unsigned char>& buffer_;
  std::atomic<bool>& cancel_;
  std::uint64_t base_ = 0;             // the bundle byte the file begins with
  std::optional<std::uint64_t> last_;  // a span's last byte; none: the rest of the bundle
  std::size_t staged_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t crc_ = 0;
  UniqueFd fd_;
  bool resumed_ = false;
  std::optional<IoError> failure_;
};

std::size_t files_needing(const BundleAnalysis& analysis, const std::string& id) {
  auto it = analysis.bundle_files.find(id);
  return it == analysis.bundle_files.end() ? 0 : it->second.size();
}

// The bundles to fetch, most-shared first; workers take from the end of the list.
std::vector<std::string> prioritized(const BundleAnalysis& analysis) {
  std::vector<std::string> order(analysis.bundles_to_download.begin(), analysis.bundles_to_download.end());
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return files_needing(analysis, a) > files_needing(analysis, b);
  });
  log::info(log::kManifest,
            "Prioritized bundles: most-shared unlocks {} files, least-shared unlocks {} files",
            files_needing(analysis, order.front()), files_needing(analysis, order.back()));
  return order;
}

// One download stage: the queue its workers take bundles from and what they tally. Each worker receives a
// bundle straight into its file, checks it, announces it and goes on to the next: a slow disk throttles its
// downloads, and the memory held is a small staging buffer per worker. A bundle is announced only once its
// file is complete, checked and under its final name.
class DownloadStage {
 public:
  struct Counters {
    std::atomic<std::uint64_t>& bytes_downloaded;
    std::atomic<std::uint64_t>& bytes_stored;
  };
  DownloadStage(const BundleAnalysis& analysis, const std::string& bundle_dir, const std::string& base_url,
                std::atomic<bool>& cancel, Counters counters, PipelineState* state,
                const DownloadOptions& options)
      : analysis_(analysis),
        bundle_dir_(bundle_dir),
        base_url_(base_url),
        cancel_(cancel),
        counters_(counters),
        state_(state),
        options_(options),
        queue_(prioritized(analysis)),
        total_(queue_.size()) {}

  std::size_t total() const { return total_; }
  // Starts the workers and joins them. A worker that cannot be started ends the stage at once, after those
  // started are stopped and joined.
  Result<void, PatchError> run(std::size_t workers, std::chrono::steady_clock::time_point start);

 private:
  // The stage's result from the workers' joined one: a bundle that could not be written ends the stage with
  // that failure, over the cancellations it caused.
  Result<void, PatchError> result(WorkerResult joined, std::chrono::steady_clock::time_point start);
  WorkerResult run_worker(std::size_t w);
  std::optional<std::string> next_bundle();
  std::optional<std::uint64_t> required_of(const std::string& id) const;
  WorkerResult fetch_bundle(std::size_t w, const std::string& id, const http::Client& client,
                            std::vector<unsigned char>& staging, http::RetryOptions& retry_options);
  WorkerResult receive_checked(BundleReceiver& file, const http::Client& client, const std::string& id,
                               const std::string& part, const http::RetryOptions& retry_options);
  Result<bool, PatchError> fetch_spans(const std::string& id, const std::vector<BundleSpan>& spans,
                                       const http::Client& client, std::vector<unsigned char>& staging,
                                       http::RetryOptions retry_options);
  // Counts a bundle now on disk (`counted` bytes of the plan's total, `size` bytes in all) and announces it.
  WorkerResult announce(std::size_t w, const std::string& id, std::uint64_t counted,
                        std::optional<std::uint64_t> size = std::nullopt);
  WorkerResult store_failed(const std::string& path, const IoError& e);

  const BundleAnalysis& analysis_;
  const std::string& bundle_dir_;
  const std::string& base_url_;
  std::atomic<bool>& cancel_;
  Counters counters_;
  PipelineState* state_;
  const DownloadOptions& options_;
  std::mutex mu_;
  std::vector<std::string> queue_;         // under mu_
  std::optional<PatchError> store_error_;  // under mu_: the first bundle that could not be written
  const std::size_t total_;
  std::atomic<std::size_t> bundles_downloaded_{0};
  std::atomic<int> stored_{0};
};

Result<void, PatchError> DownloadStage::run(std::size_t workers,
                                            std::chrono::steady_clock::time_point start) {
  TaskGroup download_group;
  std::vector<PatchWorker> started;
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = download_group.spawn([this, w]() -> WorkerResult { return run_worker(w); });
    if (!worker.ok()) {
      if (!started.empty()) cancel_.store(true);
      (void)join_patch_workers(std::move(started), "Download");
      return err(PatchError::other(fmt::format("Failed to start download worker {}: {}", w, worker.error())));
    }
    started.push_back(std::move(worker).value());
  }
  return result(join_patch_workers(std::move(started), "Download"), start);
}

Result<void, PatchError> DownloadStage::result(WorkerResult joined,
                                               std::chrono::steady_clock::time_point start) {
  {
    std::lock_guard lk(mu_);
    if (store_error_) return err(std::move(*store_error_));
  }
  if (!joined.ok()) return joined;
  double secs = seconds_since(start);
  log::info(log::kManifest, "Downloaded and stored {} bundles in {:.2f}s ({:.2f} bundles/sec)",
            stored_.load(), secs, secs > 0 ? static_cast<double>(bundles_downloaded_.load()) / secs : 0.0);
  return {};
}

WorkerResult DownloadStage::run_worker(std::size_t w) {
  http::Client client;
  std::vector<unsigned char> staging(kStagingBytes);
  http::RetryOptions retry_options = options_;  // the worker's own, its ceiling set per bundle
  for (;;) {
    if (cancel_.load()) return err(PatchError::cancelled());
    std::optional<std::string> id = next_bundle();
    if (!id) return {};
    if (auto fetched = fetch_bundle(w, *id, client, staging, retry_options); !fetched) return fetched;
  }
}

std::optional<std::string> DownloadStage::next_bundle() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string id = std::move(queue_.back());
  queue_.pop_back();
  return id;
}

std::optional<std::uint64_t> DownloadStage::required_of(const std::string& id) const {
  auto need = analysis_.required_size.find(id);
  if (need == analysis_.required_size.end()) return std::nullopt;
  return need->second;
}

WorkerResult DownloadStage::fetch_bundle(std::size_t w, const std::string& id, const http::Client& client,
                                         std::vector<unsigned char>& staging,
                                         http::RetryOptions& retry_options) {
  const std::string path = fmt::format("{}/{}.bin", bundle_dir_, id);
  const std::string part = fmt::format("{}/{}{}", bundle_dir_, id, kPartialBundleSuffix);
  const std::optional<std::uint64_t> required = required_of(id);
  const auto extent = analysis_.bundle_extent.find(id);
  const std::uint64_t reach = extent != analysis_.bundle_extent.end() ? extent->second : required.value_or(0);
  // One ceiling on the bundle's whole size, bytes kept and bytes of each answer together, announced or not.
  retry_options.max_body_bytes = bundle_size_ceiling(reach);
  retry_options.max_unannounced_body_bytes.reset();
  retry_options.progress_bytes = std::clamp<std::uint64_t>(reach / 10, 1, kProgressBytes);

  retry_options.progress_limit = reach;
  if (auto spans = analysis_.bundle_spans.find(id); spans != analysis_.bundle_spans.end()) {
    auto fetched = fetch_spans(id, spans->second, client, staging, retry_options);
    if (!fetched) return err(std::move(fetched.error()));
    if (*fetched) return announce(w, id, planned_download_bytes(analysis_, id));
    // Spans refused: the bundle is fetched whole and checked by its id, as any other.
    for (const auto& span : spans->second)
      ::unlink(fmt::format("{}/{}", bundle_dir_, span_file_name(id, span.file_start)).c_str());
    if (state_) state_->mark_stored_whole(id);
  }
  BundleReceiver file(part, staging, cancel_);
  file.take_up_partial(retry_options.max_body_bytes);
  // A run that ended between the check and the rename left the whole bundle: nothing to fetch.
  const bool whole_already = file.size() > 0 && crc64_hex(file.crc()) == id;
  if (!whole_already) {
    if (auto received = receive_checked(file, client, id, part, retry_options); !received) return received;
  }
  // Checked: the bundle is kept and counted even when a cancel arrives now.
  if (!file.commit(path)) return store_failed(path, *file.failure());
  // The progress counts what the plan's total counts: each bundle up to the end of its last needed chunk,
  // or its spans.
  return announce(
      w, id,
      required ? std::min<std::uint64_t>(file.size(), planned_download_bytes(analysis_, id)) : file.size(),
      file.size());
}

WorkerResult DownloadStage::announce(std::size_t w, const std::string& id, std::uint64_t counted,
                                     std::optional<std::uint64_t> size) {
  std::size_t n = bundles_downloaded_.fetch_add(1) + 1;
  log::debug(log::kManifest, "[Worker {}] Downloaded bundle {} ({} MB, {}/{} bundles)", w, short_id(id),
             size.value_or(counted) / 1048576, n, total_);
  counters_.bytes_downloaded.fetch_add(size.value_or(counted));
  if (state_) state_->mark_bundle_available(id);
  counters_.bytes_stored.fetch_add(counted);
  int stored = stored_.fetch_add(1) + 1;
  log::debug(log::kManifest, "Stored bundle {} to disk ({}/{} bundles, {} MB / {} MB)", short_id(id), stored,
             total_, counters_.bytes_downloaded.load() / 1048576, analysis_.total_download_bytes / 1048576);
  return {};
}

// Fetches the rest of the bundle (all of it when nothing was kept) until its whole content matches the id.
WorkerResult DownloadStage::receive_checked(BundleReceiver& file, const http::Client& client,
                                            const std::string& id, const std::string& part,
                                            const http::RetryOptions& retry_options) {
  const std::string url = fmt::format("{}/{}.bin", base_url_, id);
  bool fetched_whole_again = false;
  for (;;) {
    if (file.size() > 0)
      log::info(log::kManifest, "Resuming bundle {} from byte {}", short_id(id), file.size());
    auto got = http::get_with_retry(client, url, 3, &cancel_, retry_options, file);
    if (file.failure()) {
      // What filled the disk would block every later run's space check: it goes.
      if (is_disk_full(*file.failure())) file.discard();
      return store_failed(part, *file.failure());
    }
    if (!got.ok()) {
      file.keep();
      auto e = core::from_retry_failure(url, got.error());
      if (!e.is_cancelled()) cancel_.store(true);
      return err(std::move(e));
    }
    if (!file.finish()) return store_failed(part, *file.failure());
    std::string received = crc64_hex(file.crc());
    if (received == id) return {};
    // Bytes kept from an earlier answer may be what is wrong (another object's, say): one whole fetch
    // decides. A whole body that does not match is never fetched again.
    const bool retry_whole = file.resumed() && !fetched_whole_again;
    if (retry_whole) {
      log::warn(log::kManifest,
                "Resumed bundle {} does not match its id ({} bytes, got {}); fetching it whole again",
                short_id(id), file.size(), received);
    }
    const std::uint64_t size = file.size();
    file.discard();
    if (!retry_whole) {
      cancel_.store(true);
      return err(PatchError::corrupt(
          fmt::format("Bundle CRC64 mismatch for {}: expected {}, got {} ({} bytes). Download is corrupt.",
                      short_id(id), id, received, size)));
    }
    fetched_whole_again = true;
  }
}

// Fetches the spans of a bundle in bundle order, each into its span file from where that file ends; false
// when the server does not answer with the spans asked for.
Result<bool, PatchError> DownloadStage::fetch_spans(const std::string& id,
                                                    const std::vector<BundleSpan>& spans,
                                                    const http::Client& client,
                                                    std::vector<unsigned char>& staging,
                                                    http::RetryOptions retry_options) {
  const std::string url = fmt::format("{}/{}.bin", base_url_, id);
  for (const auto& span : spans) {
    if (cancel_.load()) return err(PatchError::cancelled());
    const std::string path = fmt::format("{}/{}", bundle_dir_, span_file_name(id, span.file_start));
    BundleReceiver file(path, staging, cancel_, span.file_start, span.end - 1);
    file.take_up_span();
    if (file.resume_offset() >= span.end) continue;
    // Nothing past the span is taken, and progress counts only up to its end.
    retry_options.max_body_bytes = span.end;
    retry_options.progress_bytes = std::clamp<std::uint64_t>((span.end - span.start) / 10, 1, kProgressBytes);
    retry_options.progress_limit = span.end;
    auto got = http::get_with_retry(client, url, 3, &cancel_, retry_options, file);
    if (file.failure()) {
      if (is_disk_full(*file.failure())) file.discard();
      return err(store_failed(path, *file.failure()).error());
    }
    if (!got.ok()) {
      file.keep();
      if (got.error().range_refused && !cancel_.load()) {
        log::warn(log::kManifest, "Bundle {} cannot be fetched span by span ({}); fetching it whole",
                  short_id(id), got.error().detail);
        return false;
      }
      auto e = core::from_retry_failure(url, got.error());
      if (!e.is_cancelled()) cancel_.store(true);
      return err(std::move(e));
    }
    if (!file.finish()) return err(store_failed(path, *file.failure()).error());
  }
  return true;
}

WorkerResult DownloadStage::store_failed(const std::string& path, const IoError& e) {
  {
    std::lock_guard lk(mu_);
    if (!store_error_) store_error_ = core::from_io(path, core::IoOperation::WriteTo, e);
  }
  cancel_.store(true);
  return err(PatchError::cancelled());
}

void announce_cached(const BundleAnalysis& analysis, PipelineState* state) {
  if (!state || analysis.cached_bundles.empty()) return;
  for (const auto& id : analysis.cached_bundles) state->mark_bundle_available(id);
  log::info(log::kManifest, "Marked {} cached bundles as available for assembly",
            analysis.cached_bundles.size());
}

}  // namespace

std::uint64_t bundle_size_ceiling(std::uint64_t largest_chunk_end) {
  return std::max(saturating_add(largest_chunk_end, largest_chunk_end), kCeilingFloor);
}

std::string bundle_id_of(std::string_view bytes) {
  return crc64_hex(crc64(bytes));
}

Result<void, PatchError> download_bundles_parallel(const BundleAnalysis& analysis,
                                                   const std::string& bundle_dir, const std::string& base_url,
                                                   std::atomic<bool>& cancel,
                                                   std::atomic<std::uint64_t>& bytes_downloaded,
                                                   std::atomic<std::uint64_t>& bytes_stored,
                                                   PipelineState* state, std::size_t workers,
                                                   const DownloadOptions& options) {
  announce_cached(analysis, state);
  if (analysis.bundles_to_download.empty()) {
    log::info(log::kManifest, "\n=== Phase 2: Bundle Download ===");
    log::info(log::kManifest, "All bundles already cached - skipping download phase!");
    return {};
  }
  log::info(log::kManifest, "\n=== Phase 2: Bundle Download (Parallel) ===");
  const auto start = std::chrono::steady_clock::now();

  DownloadStage stage(analysis, bundle_dir, base_url, cancel, {bytes_downloaded, bytes_stored}, state,
                      options);
  workers = std::max<std::size_t>(workers, 1);
  log::info(log::kManifest, "Downloading {} bundles ({} MB) with {} workers...", stage.total(),
            analysis.total_download_bytes / 1048576, workers);
  return stage.run(workers, start);
}

}  // namespace dhv::patch
