// The download stage: fetches every bundle the plan needs with a pool of workers, checks each against its
// CRC-64 id, writes it into ".bundles" on the calling thread and announces it to the assembly stage.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/planning.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

struct DownloadOptions {
  std::chrono::milliseconds first_pause{500};  // doubled after each failed attempt
  std::chrono::seconds stall_timeout{120};     // connect time-out, and the longest stretch without progress
  std::optional<std::string> ca_bundle;        // trusted roots; none = the HTTP layer's default
  std::uint64_t max_body_bytes = std::uint64_t{4} << 30;
};

// Bundle id of some bytes: their CRC-64 as lower-case hex without leading zeros.
std::string bundle_id_of(std::string_view bytes);

// GET `url` into memory with up to `retries` further attempts (pauses 500 ms, 1 s, 2 s...). A transport
// failure or a non-2xx answer counts as a failed attempt; when attempts run out, a Network error (a non-2xx
// answer names its status as "HTTP 503 Service Unavailable"). A raised cancel flag is seen before each
// attempt and during the transfer. The caller checks the content. The body is received into `storage` (its
// contents dropped, its memory kept) when that can hold it, so a caller can hand back an earlier body's
// buffer.
Result<std::string, core::PatchError> download_bundle_with_retry(const http::Client& client,
                                                                 const std::string& url, int retries,
                                                                 const std::atomic<bool>* cancel,
                                                                 const DownloadOptions& options = {},
                                                                 std::string storage = {});

// The download stage. `state` may be null (nothing is announced). `workers` is at least 1.
Result<void, core::PatchError> download_bundles_parallel(
    const BundleAnalysis& analysis, const std::string& bundle_dir, const std::string& base_url,
    std::atomic<bool>& cancel, std::atomic<std::uint64_t>& bytes_downloaded,
    std::atomic<std::uint64_t>& bytes_stored, PipelineState* state, std::size_t workers,
    const DownloadOptions& options = {});

}  // namespace dhv::patch
