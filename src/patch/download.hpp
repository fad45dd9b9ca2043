// The download stage: fetches every bundle the plan needs with a pool of workers, each of which receives its
// bundle into ".bundles" under a partial name, resuming what an earlier attempt or run left, and gives it its
// final name and announces it to the assembly stage only once it matched its CRC-64 id.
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
#include "platform/http_get.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

using DownloadOptions = http::RetryOptions;

// The most bytes a bundle may hold, from the end of the last chunk the manifest names in it: twice that, and
// at least 64 MiB. An answer that would make the bundle longer, its announced length or the bytes kept before
// it included, is refused; a partial file longer than that is dropped.
std::uint64_t bundle_size_ceiling(std::uint64_t largest_chunk_end);

// Bundle id of some bytes: their CRC-64 as lower-case hex without leading zeros.
std::string bundle_id_of(std::string_view bytes);

// The download stage. `state` may be null (nothing is announced). `workers` is at least 1.
Result<void, core::PatchError> download_bundles_parallel(
    const BundleAnalysis& analysis, const std::string& bundle_dir, const std::string& base_url,
    std::atomic<bool>& cancel, std::atomic<std::uint64_t>& bytes_downloaded,
    std::atomic<std::uint64_t>& bytes_stored, PipelineState* state, std::size_t workers,
    const DownloadOptions& options = {});

}  // namespace dhv::patch
