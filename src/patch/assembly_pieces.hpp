// The pieces a rebuilt file is written from, in file order, and where a large file is cut into segments
// that several assembly workers write at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "patch/assembly_sources.hpp"
#include "patch/planning.hpp"

namespace dhv::patch {

// Files of at least kSplitBytes are written by several workers at once, in segments of about kSegmentBytes.
// A segment waits in its worker's buffer until the segments before it are hashed, so memory grows by one
// segment per worker.
inline constexpr std::uint64_t kSegmentBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kSplitBytes = 4 * kSegmentBytes;

std::uint64_t offset_of(const AssemblyChunk& p);
std::uint64_t length_of(const AssemblyChunk& p);

// The local and bundle pieces of the planned file at manifest index `index`, in file order; a bundle piece
// fetched span by span names the span file that holds it.
std::vector<AssemblyChunk> pieces_of(const BundleAnalysis& a, std::size_t index);

// Where the segments of a large file begin, as piece indices followed by the number of pieces; empty when the
// file is written by one worker. Overlapping pieces keep a file whole: written in order, the later piece
// wins, which parallel writes could not promise.
std::vector<std::size_t> plan_segments(const std::vector<AssemblyChunk>& pieces, std::uint64_t total_size);

}  // namespace dhv::patch
