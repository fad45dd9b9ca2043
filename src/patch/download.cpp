#include "patch/download.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "patch/workers.hpp"
#include "platform/channel.hpp"
#include "platform/crc64.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

using core::PatchError;

namespace {

// Bundles of many MiB pass through memory one after the other on several threads. Left to itself, glibc
// raises its mmap threshold after the first such buffer is freed and then serves them from per-thread
// arenas, which keep the freed memory resident: the peak would grow with the number of bundles instead of
// staying at what the bounded hand-over holds. A fixed threshold maps and unmaps every large buffer.
void return_large_buffers_to_the_system() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

// Storing threads of the download stage: enough to keep writing into the page cache off the critical path.
constexpr std::size_t kStoringThreads = 4;

std::string_view short_id(std::string_view id) {
  return id.substr(0, 8);
}

struct DownloadedBundle {
  std::string bundle_id;
  std::shared_ptr<const std::string> data;
};

// The download workers' receive buffers. A bundle's buffer travels to the storing loop with the bundle and
// comes back here when its last holder lets go, so the next bundle is received into memory that is mapped,
// faulted in and advised for huge pages already, instead of into fresh pages. A buffer is made only when none
// is idle, so no more are ever kept than were in flight at once: the peak stays what the bounded hand-over
// holds.
class ReceiveBuffers : public std::enable_shared_from_this<ReceiveBuffers> {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return {};
    std::string buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
  }

  // The bytes, shared; their buffer comes back when the last holder drops them.
  std::shared_ptr<const std::string> share(std::string bytes) {
    return std::shared_ptr<const std::string>(
        new std::string(std::move(bytes)), [self = shared_from_this()](const std::string* p) {
          std::unique_ptr<std::string> owned(const_cast<std::string*>(p));
          self->give_back(std::move(*owned));
        });
  }

 private:
  void give_back(std::string buffer) noexcept {
    try {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(buffer));
    } catch (...) {
      // No room to keep it: the buffer is freed instead.
    }
  }

  std::mutex mu_;
  std::vector<std::string> idle_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::string bundle_id_of(std::string_view bytes) {
  return crc64_hex(crc64(bytes));
}

Result<std::string, PatchError> download_bundle_with_retry(const http::Client& client, const std::string& url,
                                                           int retries, const std::atomic<bool>* cancel,
                                                           const DownloadOptions& options,
                                                           std::string storage) {
  auto r = http::get_with_retry(client, url, retries, cancel, options, std::move(storage));
  if (!r.ok()) return err(core::from_retry_failure(url, r.error()));
  return std::move(*r);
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
  return_large_buffers_to_the_system();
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
    std::atomic<std::size_t> bundles_downloaded{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->queue = std::move(order);
  const std::size_t total = shared->queue.size();
  workers = std::max<std::size_t>(workers, 1);

  auto buffers = std::make_shared<ReceiveBuffers>();
  // Named rather than a structured binding: the workers' lambda captures the sender.
  auto channel = make_channel<DownloadedBundle>(10);
  auto& tx = channel.first;
  auto& rx = channel.second;
  log::info(log::kManifest, "Downloading {} bundles ({} MB) with {} workers...", total,
            analysis.total_download_bytes / 1048576, workers);

  std::vector<PatchWorker> started;
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = PatchWorker::spawn([w, tx, shared, buffers, &base_url, &cancel, &bytes_downloaded, &options,
                                      total]() mutable -> WorkerResult {
      http::Client client;
      for (;;) {
        if (cancel.load()) return err(PatchError::cancelled());
        std::string id;
        {
          std::lock_guard lk(shared->mu);
          if (shared->queue.empty()) return {};
          id = std::move(shared->queue.back());
          shared->queue.pop_back();
        }
        auto bytes = download_bundle_with_retry(client, fmt::format("{}/{}.bin", base_url, id), 3, &cancel,
                                                options, buffers->take());
        if (!bytes.ok()) {
          if (!bytes.error().is_cancelled()) cancel.store(true);
          return err(std::move(bytes).error());
        }
        auto data = buffers->share(std::move(bytes).value());
        std::string got = bundle_id_of(*data);
        if (got != id) {
          cancel.store(true);
          return err(PatchError::corrupt(fmt::format(
              "Bundle CRC64 mismatch for {}: expected {}, got {} ({} bytes). Download is corrupt.",
              short_id(id), id, got, data->size())));
        }
        std::size_t n = shared->bundles_downloaded.fetch_add(1) + 1;
        log::debug(log::kManifest, "[Worker {}] Downloaded bundle {} ({} MB, {}/{} bundles)", w, short_id(id),
                   data->size() / 1048576, n, total);
        bytes_downloaded.fetch_add(data->size());
        if (!tx.send(DownloadedBundle{std::move(id), std::move(data)})) {
          if (cancel.load()) return err(PatchError::cancelled());
          cancel.store(true);
          return err(
              PatchError::other("Failed to send bundle to storage: sending on a disconnected channel"));
        }
      }
    });
    if (!worker.ok()) {
      if (!started.empty()) cancel.store(true);
      rx.close();
      (void)join_patch_workers(std::move(started), "Download");
      return err(PatchError::other(fmt::format("Failed to start download worker {}: {}", w, worker.error())));
    }
    started.push_back(std::move(worker).value());
  }
  tx.reset();  // the channel disconnects once every worker has ended

  // Storing loops: the only writers of bundle files, so a slow disk throttles the downloads through the
  // channel. Writing into the page cache costs about as much CPU as receiving, so one thread alone would hold
  // the workers back; a few share the channel. Each bundle is announced only once its file is complete.
  std::atomic<int> stored{0};
  auto store_bundles = [&]() -> Result<void, PatchError> {
    for (;;) {
      if (cancel.load()) return err(PatchError::cancelled());
      DownloadedBundle msg;
      auto status = rx.recv_timeout(msg, std::chrono::milliseconds(100));
      if (status == RecvStatus::Timeout) continue;
      if (status == RecvStatus::Disconnected) return {};
      std::string path = fmt::format("{}/{}.bin", bundle_dir, msg.bundle_id);
      if (auto w = write_whole_file(path, *msg.data, 0666, /*durable=*/false); !w.ok()) {
        return err(core::from_io(path, core::IoOperation::WriteTo, w.error()));
      }
      if (state) state->mark_bundle_available(msg.bundle_id);
      // The progress counts what the plan's total counts: each bundle up to the end of its last needed chunk.
      auto need = analysis.required_size.find(msg.bundle_id);
      bytes_stored.fetch_add(need == analysis.required_size.end()
                                 ? msg.data->size()
                                 : std::min<std::uint64_t>(msg.data->size(), need->second));
      int n = stored.fetch_add(1) + 1;
      log::debug(log::kManifest, "Stored bundle {} to disk ({}/{} bundles, {} MB / {} MB)",
                 short_id(msg.bundle_id), n, total, bytes_downloaded.load() / 1048576,
                 analysis.total_download_bytes / 1048576);
    }
  };
  // A loop that stops for any reason but the end of the channel stops the others and the workers too.
  auto store_loop = [&]() -> Result<void, PatchError> {
    auto r = store_bundles();
    if (!r.ok()) cancel.store(true);
    return r;
  };
  // The other storing loops run on threads of their own; this thread runs one as well.
  const std::size_t storers = std::clamp<std::size_t>(std::min(workers, total), 1, kStoringThreads);
  std::vector<PatchWorker> storing;
  for (std::size_t i = 1; i < storers; ++i) {
    auto spawned = PatchWorker::spawn(store_loop);
    if (!spawned.ok()) break;  // fewer storing threads only means slower storing
    storing.push_back(std::move(spawned).value());
  }
  Result<void, PatchError> stored_result = store_loop();
  // The first real failure of any storing loop wins over the cancellations it caused in the others.
  auto keep = [&](Result<void, PatchError> r) {
    if (r.ok()) return;
    if (stored_result.ok() || (stored_result.error().is_cancelled() && !r.error().is_cancelled())) {
      stored_result = std::move(r);
    }
  };
  for (auto& s : storing) {
    auto ending = s.join();
    if (ending.panicked) {
      cancel.store(true);
      keep(err(PatchError::other(fmt::format("Storing thread panicked: {}", ending.panic_text))));
    } else {
      keep(std::move(ending.result));
    }
  }

  rx.close();
  auto joined = join_patch_workers(std::move(started), "Download");
  if (stored_result.ok()) {
    if (!joined.ok()) return joined;
  } else if (stored_result.error().is_cancelled() && !joined.ok()) {
    return joined;
  } else {
    return stored_result;
  }
  double secs = seconds_since(start);
  log::info(log::kManifest, "Downloaded and stored {} bundles in {:.2f}s ({:.2f} bundles/sec)", stored.load(),
            secs, secs > 0 ? static_cast<double>(shared->bundles_downloaded.load()) / secs : 0.0);
  return {};
}

}  // namespace dhv::patch
