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

namespace dhv::patch {

using core::PatchError;

namespace {

std::string_view short_id(std::string_view id) {
  return id.substr(0, 8);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Received bytes reach the bundle file in writes of this size: fewer calls than libcurl's 16 KiB pieces, and
// few enough bytes that they are still in the cache when their checksum is taken and they are written.
constexpr std::size_t kStagingBytes = std::size_t{1} << 20;

// A body without an announced length takes at most this many bytes of a bundle, or four times what the run
// needs of it when that is more: enough for any bundle whose needed part is not a small share of it, and far
// below a disk's worth for a body that never ends.
constexpr std::uint64_t kUnannouncedFloor = std::uint64_t{64} << 20;

std::uint64_t unannounced_ceiling(std::uint64_t required) {
  const std::uint64_t four_times = required > UINT64_MAX / 4 ? UINT64_MAX : required * 4;
  return std::max(four_times, kUnannouncedFloor);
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
  BundleReceiver(const BundleReceiver&) = delete;
  BundleReceiver& operator=(const BundleReceiver&) = delete;

  // Takes up the partial file an earlier run left, its bytes read once to carry the id's checksum on. An
  // entry under the name that is not a regular file, or cannot be read, is removed: the bundle starts over.
  void take_up_partial() {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
      if (errno != ENOENT) ::unlink(path_.c_str());
      return;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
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

  std::uint64_t resume_offset() override {
    flush();  // a failure is kept and raises the cancel flag, which ends the attempts
    return written_;
  }

  bool begin(std::uint64_t offset) override {
    if (failure_) return false;
    if (offset == written_ && staged_ == 0) {
      resumed_ = resumed_ || offset > 0;
      return true;
    }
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
  std::size_t staged_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t crc_ = 0;
  UniqueFd fd_;
  bool resumed_ = false;
  std::optional<IoError> failure_;
};

}  // namespace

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
  if (state && !analysis.cached_bundles.empty()) {
    for (const auto& id : analysis.cached_bundles) state->mark_bundle_available(id);
    log::info(log::kManifest, "Marked {} cached bundles as available for assembly",
              analysis.cached_bundles.size());
  }
  if (analysis.bundles_to_download.empty()) {
    log::info(log::kManifest, "\n=== Phase 2: Bundle Download ===");
    log::info(log::kManifest, "All bundles already cached - skipping download phase!");
    return {};
  }
  log::info(log::kManifest, "\n=== Phase 2: Bundle Download (Parallel) ===");
  const auto start = std::chrono::steady_clock::now();

  auto files_needing = [&](const std::string& id) -> std::size_t {
    auto it = analysis.bundle_files.find(id);
    return it == analysis.bundle_files.end() ? 0 : it->second.size();
  };
  std::vector<std::string> order(analysis.bundles_to_download.begin(), analysis.bundles_to_download.end());
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& a, const auto& b) { return files_needing(a) > files_needing(b); });
  log::info(log::kManifest,
            "Prioritized bundles: most-shared unlocks {} files, least-shared unlocks {} files",
            files_needing(order.front()), files_needing(order.back()));

  // Workers take from the end of the list.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> queue;
    std::optional<PatchError> store_error;  // the first bundle that could not be written
    std::atomic<std::size_t> bundles_downloaded{0};
    std::atomic<int> stored{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->queue = std::move(order);
  const std::size_t total = shared->queue.size();
  workers = std::max<std::size_t>(workers, 1);

  TaskGroup download_group;
  log::info(log::kManifest, "Downloading {} bundles ({} MB) with {} workers...", total,
            analysis.total_download_bytes / 1048576, workers);

  // Each worker receives a bundle straight into its file, checks it, announces it and goes on to the next:
  // a slow disk throttles its downloads, and the memory held is a small staging buffer per worker. A bundle
  // is announced only once its file is complete, checked and under its final name.
  std::vector<PatchWorker> started;
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = download_group.spawn([w, shared, &analysis, &bundle_dir, &base_url, &cancel,
                                        &bytes_downloaded, &bytes_stored, state, &options,
                                        total]() -> WorkerResult {
      http::Client client;
      std::vector<unsigned char> staging(kStagingBytes);
      http::RetryOptions retry_options = options;  // the worker's own, its ceiling set per bundle
      // A bundle that cannot be written ends the stage with that failure, over the cancellations it causes.
      auto store_failed = [&](const std::string& path, const IoError& e) -> WorkerResult {
        {
          std::lock_guard lk(shared->mu);
          if (!shared->store_error) shared->store_error = core::from_io(path, core::IoOperation::WriteTo, e);
        }
        cancel.store(true);
        return err(PatchError::cancelled());
      };
      for (;;) {
        if (cancel.load()) return err(PatchError::cancelled());
        std::string id;
        {
          std::lock_guard lk(shared->mu);
          if (shared->queue.empty()) return {};
          id = std::move(shared->queue.back());
          shared->queue.pop_back();
        }
        const std::string path = fmt::format("{}/{}.bin", bundle_dir, id);
        const std::string part = fmt::format("{}/{}{}", bundle_dir, id, kPartialBundleSuffix);
        const std::string url = fmt::format("{}/{}.bin", base_url, id);
        auto need = analysis.required_size.find(id);
        const std::uint64_t required = need == analysis.required_size.end() ? 0 : need->second;
        retry_options.max_unannounced_body_bytes = unannounced_ceiling(required);

        BundleReceiver file(part, staging, cancel);
        file.take_up_partial();
        // A run that ended between the check and the rename left the whole bundle: nothing to fetch.
        bool matched = file.size() > 0 && crc64_hex(file.crc()) == id;
        bool fetched_whole_again = false;
        while (!matched) {
          if (file.size() > 0)
            log::info(log::kManifest, "Resuming bundle {} from byte {}", short_id(id), file.size());
          auto got = http::get_with_retry(client, url, 3, &cancel, retry_options, file);
          if (file.failure()) return store_failed(part, *file.failure());
          if (!got.ok()) {
            file.keep();
            auto e = core::from_retry_failure(url, got.error());
            if (!e.is_cancelled()) cancel.store(true);
            return err(std::move(e));
          }
          if (!file.finish()) return store_failed(part, *file.failure());
          std::string received = crc64_hex(file.crc());
          matched = received == id;
          if (matched) break;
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
          if (retry_whole) {
            fetched_whole_again = true;
            continue;
          }
          cancel.store(true);
          return err(PatchError::corrupt(fmt::format(
              "Bundle CRC64 mismatch for {}: expected {}, got {} ({} bytes). Download is corrupt.",
              short_id(id), id, received, size)));
        }
        // Checked: the bundle is kept and counted even when a cancel arrives now.
        if (!file.commit(path)) return store_failed(path, *file.failure());
        std::size_t n = shared->bundles_downloaded.fetch_add(1) + 1;
        log::debug(log::kManifest, "[Worker {}] Downloaded bundle {} ({} MB, {}/{} bundles)", w, short_id(id),
                   file.size() / 1048576, n, total);
        bytes_downloaded.fetch_add(file.size());
        if (state) state->mark_bundle_available(id);
        // The progress counts what the plan's total counts: each bundle up to the end of its last needed
        // chunk.
        bytes_stored.fetch_add(need == analysis.required_size.end()
                                   ? file.size()
                                   : std::min<std::uint64_t>(file.size(), need->second));
        int stored = shared->stored.fetch_add(1) + 1;
        log::debug(log::kManifest, "Stored bundle {} to disk ({}/{} bundles, {} MB / {} MB)", short_id(id),
                   stored, total, bytes_downloaded.load() / 1048576, analysis.total_download_bytes / 1048576);
      }
    });
    if (!worker.ok()) {
      if (!started.empty()) cancel.store(true);
      (void)join_patch_workers(std::move(started), "Download");
      return err(PatchError::other(fmt::format("Failed to start download worker {}: {}", w, worker.error())));
    }
    started.push_back(std::move(worker).value());
  }

  auto joined = join_patch_workers(std::move(started), "Download");
  {
    std::lock_guard lk(shared->mu);
    if (shared->store_error) return err(std::move(*shared->store_error));
  }
  if (!joined.ok()) return joined;
  double secs = seconds_since(start);
  log::info(log::kManifest, "Downloaded and stored {} bundles in {:.2f}s ({:.2f} bundles/sec)",
            shared->stored.load(), secs,
            secs > 0 ? static_cast<double>(shared->bundles_downloaded.load()) / secs : 0.0);
  return {};
}

}  // namespace dhv::patch
