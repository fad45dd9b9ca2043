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

// Where a file is written before it is moved into place: "<name>.dhv_tmp" beside it. A name too long for that
// (the suffix would pass the file system's 255 bytes) is cut at a character boundary and given the XXH3-128
// of the whole name before the suffix, so that the name still fits, still ends in the suffix (which no
// manifest path may) and stays apart from every other file's.
std::string temporary_path(const std::string& full_path);

Result<void, core::PatchError> assemble_files_pipeline(const BundleAnalysis& analysis,
                                                       const std::string& game_dir,
                                                       const std::string& bundle_dir, PipelineState& state,
                                                       AssemblyCounters counters, unsigned workers,
                                                       std::vector<std::size_t>* set_aside = nullptr);

}  // namespace dhv::patch
