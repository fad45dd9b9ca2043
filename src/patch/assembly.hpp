// The assembly stage: workers take files largest-first among those whose bundles are on disk, write each as
// "<name>.dhv_tmp" from local and bundle pieces while hashing, check the hash, move it into place and delete
// every bundle no remaining file needs. A large file is split into segments that several workers write at
// once, each at its own offsets, while the hash takes the segments in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "patch/assembly_schedule.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/planning.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

struct AssemblyCounters {
  std::atomic<std::uint64_t>& bytes_processed;  // total_size of files moved into place
  std::atomic<std::uint64_t>& files_assembled;
  std::atomic<std::uint64_t>& bytes_assembled;  // piece bytes written so far
};

struct FileJob;  // a file being written by several workers at once

// What the stage shares with its workers.
struct AssemblyShared {
  const BundleAnalysis& analysis;
  std::string game_dir;
  std::string bundle_dir;
  PipelineState& state;
  AssemblyCounters counters;
  std::size_t total_files = 0;

  unsigned workers = 1;

  // Hand-out state, under queue_mu: the files not yet handed out, and the files being written by several
  // workers whose segments are not all handed out yet (served first, so files in flight finish first).
  std::mutex queue_mu;
  FileSchedule schedule;
  std::deque<std::shared_ptr<FileJob>> jobs;

  std::mutex refs_mu;
  std::unordered_map<std::string, std::uint64_t> bundle_refs;

  // When given, a file that fails its hash after being built with local chunks is not an error: its manifest
  // index is added here, its target and bundles are left as they are, and it is not counted as assembled.
  std::vector<std::size_t>* set_aside = nullptr;
  std::mutex set_aside_mu;

  // The first corrupt-data failure of any worker. Such a failure deletes bundles that other workers may still
  // be about to open; their not-found errors are consequences, so this one is what the stage reports.
  std::mutex corrupt_mu;
  std::optional<core::PatchError> corrupt_error;
};

// Where a file is written before it is moved into place: "<name>.dhv_tmp" beside it. A name too long for that
// (the suffix would pass the file system's 255 bytes) is cut at a character boundary and given the XXH3-128
// of the whole name before the suffix, so that the name still fits, still ends in the suffix (which no
// manifest path may) and stays apart from every other file's.
std::string temporary_path(const std::string& full_path);

Result<void, core::PatchError> run_assembly_worker(std::size_t worker_index, AssemblyShared& shared);

Result<void, core::PatchError> assemble_files_pipeline(const BundleAnalysis& analysis,
                                                       const std::string& game_dir,
                                                       const std::string& bundle_dir, PipelineState& state,
                                                       AssemblyCounters counters, unsigned workers,
                                                       std::vector<std::size_t>* set_aside = nullptr);

}  // namespace dhv::patch
