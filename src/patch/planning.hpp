// Planning of one driver run: which files are up to date, which chunks are copied from files on disk and
// which are decompressed from bundles, which bundles are already cached in ".bundles" and which must be
// downloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "patch/manifest.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

// Key of the ChunkIndex: a chunk's identity text and its length.
struct ChunkKey {
  std::string crc;
  std::uint64_t length = 0;
  bool operator==(const ChunkKey&) const = default;
};
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const noexcept {
    return std::hash<std::string>{}(k.crc) ^ (std::hash<std::uint64_t>{}(k.length) * 0x9e3779b97f4a7c15ull);
  }
};
// Where an identical chunk already lies on disk: the offset in the existing file and that file's manifest
// path.
struct ChunkSource {
  std::uint64_t source_offset = 0;
  std::string source_path;
  bool operator==(const ChunkSource&) const = default;
};
using ChunkIndex = std::unordered_map<ChunkKey, ChunkSource, ChunkKeyHash>;

// A chunk copied from a file on disk: `chunk.length` bytes at `source_offset` of `source_path` (relative to
// the game directory) are written at `chunk.offset`.
struct LocalChunk {
  ChunkSpec chunk;
  std::uint64_t source_offset = 0;
  std::string source_path;
  bool operator==(const LocalChunk&) const = default;
};

struct AnalyzedFileInfo {
  std::string path;
  std::string file_hash;
  std::vector<ChunkSpec> chunks;
  std::string full_path;  // game directory + "/" + path
  std::size_t index = 0;  // position in the new manifest
  std::uint64_t total_size = 0;
};

// Bundle -> the end of its last chunk a run needs: the part of it that the progress counts.
using RequiredSizes = std::unordered_map<std::string, std::uint64_t>;

// Bytes [start, end) of a bundle that a run fetches on their own rather than with the whole bundle, kept in
// the span file that begins at bundle byte `file_start` (at most `start`; an earlier run's file may begin
// before the span and already hold part of it).
struct BundleSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t file_start = 0;
  bool operator==(const BundleSpan&) const = default;
};

// Needed byte ranges of a bundle that lie closer than this are fetched as one span: a few unneeded bytes
// cost less than another request.
inline constexpr std::uint64_t kSpanGap = std::uint64_t{256} << 10;

// The plan of one driver run; read-only once made.
struct BundleAnalysis {
  std::unordered_set<std::string> cached_bundles;
  std::unordered_set<std::string> bundles_to_download;
  std::unordered_map<std::string, std::vector<std::size_t>>
      bundle_files;  // bundle -> file indices, each once
  std::unordered_map<std::size_t, std::vector<std::string>>
      file_bundles;  // file index -> bundles, first use order
  std::unordered_map<std::size_t, std::vector<LocalChunk>> local_chunks;
  std::unordered_map<std::size_t, std::vector<ChunkSpec>> download_chunks;
  std::vector<AnalyzedFileInfo> files_to_process;  // manifest order
  std::unordered_map<std::string, std::size_t> bundle_file_counts;
  RequiredSizes required_size;
  // Bundle to download -> the end of the last chunk the whole new manifest names in it, needed or not: what
  // the bundle's size is judged by (bundle_size_ceiling).
  RequiredSizes bundle_extent;
  // Bundles to download that are fetched span by span (in bundle order) instead of whole: those whose needed
  // chunks leave out a part of them, when every file that takes a chunk from them has a hash to check it by
  // (a bundle's own checksum can only be taken over all of it).
  std::unordered_map<std::string, std::vector<BundleSpan>> bundle_spans;
  // Sum over bundles_to_download of what each is fetched for (saturating): its spans' bytes, else its
  // required size.
  std::uint64_t total_download_bytes = 0;
};

// The bytes of the bundle that the run counts as its download: its spans' bytes, else its required size.
std::uint64_t planned_download_bytes(const BundleAnalysis& analysis, const std::string& id);

// A bundle being received, or cut off by a failure or a kill, lies in ".bundles" under this name until its
// whole content has matched its id; only then does it take its final name "<id>.bin".
inline constexpr std::string_view kPartialBundleSuffix = ".bin.part";
// A span file "<id>.<first byte>.span" holds bytes of a bundle from that byte on, as many as it is long. It
// is never taken for a bundle: its bytes are checked only through the hashes of the files built from them.
inline constexpr std::string_view kSpanSuffix = ".span";
std::string span_file_name(std::string_view id, std::uint64_t file_start);

// Makes `bundle_dir` a real folder. Whatever else lies under that name (a link, even to a folder; a file) is
// the engine's own entry and is removed first, so that nothing done inside the bundle folder reaches outside
// the game folder.
Result<void, std::error_code> prepare_bundle_dir(const std::string& bundle_dir);

// What the bundle-cache sweep found in the bundle directory.
struct BundleCacheSweep {
  std::unordered_set<std::string> cached;  // needed bundles whose file is long enough to reuse
  std::size_t stale_removed = 0;           // entries of bundles not needed, or no longer worth resuming
  // Span files of needed bundles not cached, left for planning to take up: bundle id -> (first byte, size).
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> span_files;
};

// The one step of planning that changes the disk. In the bundle directory, a needed bundle's final-named
// regular file at least its required size long is kept as cached; a shorter one is deleted, and so are the
// final-named files of bundles not needed and the partial and span files of bundles not to be downloaded.
// Everything else stays. Works through a descriptor opened without following a link, so nothing outside is
// touched.
BundleCacheSweep sweep_bundle_cache(const std::string& bundle_dir, const RequiredSizes& required_size);

// Plans the run: which files to rebuild and from where, then the bundle-cache sweep, whose cached bundles
// are not downloaded. A needed bundle's partial file stays for its download to resume. Never fails.
BundleAnalysis analyze_bundles_with_resume(const std::vector<FileSpec>& new_files,
                                           const std::vector<FileSpec>& previous_files,
                                           const std::string& game_dir, const std::string& bundle_dir,
                                           const ChunkIndex& chunk_index);

}  // namespace dhv::patch
