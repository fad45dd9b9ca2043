// The assembly stage: workers take files largest-first among those whose bundles are on disk, write each as
// "<name>.dhv_tmp" from local and bundle pieces while hashing, check the hash, move it into place and delete
// every bundle no remaining file needs. A large file is split into segments that several workers write at
// once, each at its own offsets, while the hash takes the segments in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/planning.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

struct AssemblyCounters {
  std::atomic<std::uint64_t>& bytes_processed;  // total_size of files moved into place
  std::atomic<std::uint64_t>& files_assembled;
  std::atomic<std::uint64_t>& bytes_assembled;  // piece bytes written so far
};

Result<void, core::PatchError> assemble_files_pipeline(const BundleAnalysis& analysis,
                                                       const std::string& game_dir,
                                                       const std::string& bundle_dir, PipelineState& state,
                                                       AssemblyCounters counters, unsigned workers,
                                                       std::vector<std::size_t>* set_aside = nullptr);

}  // namespace dhv::patch
