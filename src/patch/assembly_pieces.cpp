/*
 * Turns the plan for one file into work for the assembly workers. pieces_of merges the file's
 * local and bundle chunks into one list sorted by offset, and plan_segments cuts that list into
 * runs of neighbouring pieces. It relies on the sorted order to spot overlaps by comparing each
 * piece with the one before.
 */
#include "patch/assembly_pieces.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

namespace dhv::patch {

std::uint64_t offset_of(const AssemblyChunk& p) {
  return std::visit([](const auto& v) { return v.offset; }, p);
}
std::uint64_t length_of(const AssemblyChunk& p) {
  return std::visit([](const auto& v) { return v.length; }, p);
}

std::vector<AssemblyChunk> pieces_of(const BundleAnalysis& a, std::size_t index) {
  std::vector<AssemblyChunk> pieces;
  if (auto it = a.local_chunks.find(index); it != a.local_chunks.end()) {
    for (const auto& lc : it->second)
      pieces.emplace_back(LocalPiece{lc.source_path, lc.chunk.offset, lc.chunk.length, lc.source_offset});
  }
  if (auto it = a.download_chunks.find(index); it != a.download_chunks.end()) {
    for (const auto& c : it->second) {
      BundlePiece piece{c.bundle_crc, c.offset, c.length, c.bundle_offset, c.length_in_bundle, std::nullopt};
      if (auto spans = a.bundle_spans.find(c.bundle_crc); spans != a.bundle_spans.end()) {
        // The span that holds the chunk: the last one that starts at or before it.
        auto after = std::upper_bound(spans->second.begin(), spans->second.end(), c.bundle_offset,
                                      [](std::uint64_t at, const BundleSpan& s) { return at < s.start; });
        // A chunk that starts before the first span keeps span_start empty and is read from the
        // whole bundle file.
        if (after != spans->second.begin()) piece.span_start = std::prev(after)->file_start;
      }
      pieces.emplace_back(std::move(piece));
    }
  }
  // Stable, so at equal offsets a local piece stays ahead of a bundle piece.
  std::stable_sort(pieces.begin(), pieces.end(), [](const AssemblyChunk& x, const AssemblyChunk& y) {
    return offset_of(x) < offset_of(y);
  });
  return pieces;
}

std::vector<std::size_t> plan_segments(const std::vector<AssemblyChunk>& pieces, std::uint64_t total_size) {
  if (total_size < kSplitBytes) return {};
  std::vector<std::size_t> starts{0};
  std::uint64_t end = 0, in_segment = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && offset_of(pieces[i]) < end) return {};
    // Cuts fall only between pieces, so a segment can overshoot: 3 MiB pieces are cut after every
    // second one, at 6 MiB.
    if (in_segment >= kSegmentBytes) {
      starts.push_back(i);
      in_segment = 0;
    }
    end = offset_of(pieces[i]) + length_of(pieces[i]);
    in_segment += length_of(pieces[i]);
  }
  starts.push_back(pieces.size());
  // Two entries mean a single segment, which leaves nothing to share out.
  if (starts.size() < 3) return {};
  return starts;
}

}  // namespace dhv::patch
