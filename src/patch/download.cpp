#include "patch/download.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "patch/workers.hpp"
#include "platform/crc64.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

using core::PatchError;

namespace {

// Bundles of many MiB pass through memory on several threads. Left to itself, glibc raises its mmap threshold
// after the first such buffer is freed and then serves them from per-thread arenas, which keep the freed
// memory resident: a buffer replaced by a larger one would stay behind. A fixed threshold maps and unmaps
// every large buffer.
void return_large_buffers_to_the_system() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

std::string_view short_id(std::string_view id) {
  return id.substr(0, 8);
}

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
    std::optional<PatchError> store_error;  // the first bundle that could not be written
    std::atomic<std::size_t> bundles_downloaded{0};
    std::atomic<int> stored{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->queue = std::move(order);
  const std::size_t total = shared->queue.size();
  workers = std::max<std::size_t>(workers, 1);
  log::info(log::kManifest, "Downloading {} bundles ({} MB) with {} workers...", total,
            analysis.total_download_bytes / 1048576, workers);

  // Writes a checked bundle into the bundle directory, then announces it: each bundle is announced only once
  // its file is complete.
  auto store = [&, shared](const std::string& id, const std::string& bytes) -> Result<void, PatchError> {
    std::string path = fmt::format("{}/{}.bin", bundle_dir, id);
    if (auto w = write_whole_file(path, bytes, 0666, /*durable=*/false); !w.ok()) {
      return err(core::from_io(path, core::IoOperation::WriteTo, w.error()));
    }
    if (state) state->mark_bundle_available(id);
    // The progress counts what the plan's total counts: each bundle up to the end of its last needed chunk.
    auto need = analysis.required_size.find(id);
    bytes_stored.fetch_add(need == analysis.required_size.end()
                               ? bytes.size()
                               : std::min<std::uint64_t>(bytes.size(), need->second));
    int n = shared->stored.fetch_add(1) + 1;
    log::debug(log::kManifest, "Stored bundle {} to disk ({}/{} bundles, {} MB / {} MB)", short_id(id), n,
               total, bytes_downloaded.load() / 1048576, analysis.total_download_bytes / 1048576);
    return {};
  };

  // Each worker receives a bundle, checks it and writes it into the page cache itself, then goes on to the
  // next: a slow disk throttles its downloads, and no bundle waits in memory for another thread to store
  // it, so the memory held is one receive buffer per worker, reused from bundle to bundle.
  std::vector<PatchWorker> started;
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = PatchWorker::spawn([w, shared, store, &base_url, &cancel, &bytes_downloaded, &options,
                                      total]() -> WorkerResult {
      http::Client client;
      std::string buffer;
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
                                                options, std::move(buffer));
        if (!bytes.ok()) {
          if (!bytes.error().is_cancelled()) cancel.store(true);
          return err(std::move(bytes).error());
        }
        buffer = std::move(bytes).value();
        std::string got = bundle_id_of(buffer);
        if (got != id) {
          cancel.store(true);
          return err(PatchError::corrupt(fmt::format(
              "Bundle CRC64 mismatch for {}: expected {}, got {} ({} bytes). Download is corrupt.",
              short_id(id), id, got, buffer.size())));
        }
        std::size_t n = shared->bundles_downloaded.fetch_add(1) + 1;
        log::debug(log::kManifest, "[Worker {}] Downloaded bundle {} ({} MB, {}/{} bundles)", w, short_id(id),
                   buffer.size() / 1048576, n, total);
        bytes_downloaded.fetch_add(buffer.size());
        if (cancel.load()) return err(PatchError::cancelled());
        if (auto stored = store(id, buffer); !stored.ok()) {
          // Reported over the download errors and cancellations it causes, as the stage's own failure.
          {
            std::lock_guard lk(shared->mu);
            if (!shared->store_error) shared->store_error = std::move(stored).error();
          }
          cancel.store(true);
          return err(PatchError::cancelled());
        }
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
            shared->stored.load(),
            secs, secs > 0 ? static_cast<double>(shared->bundles_downloaded.load()) / secs : 0.0);
  return {};
}

}  // namespace dhv::patch
