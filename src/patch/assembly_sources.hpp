// Where the bytes of an assembled file come from: chunks reused from files already in the game directory, and
// zstd-compressed ranges of downloaded bundles, read from bundle files opened once and shared by every
// assembly worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/planning.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

// A chunk copied from a file already on disk.
struct LocalPiece {
  std::string source_path;   // relative to the game directory
  std::uint64_t offset = 0;  // in the target
  std::uint64_t length = 0;
  std::uint64_t source_offset = 0;
};

// A chunk decoded from a bundle range.
struct BundlePiece {
  std::string bundle_crc;
  std::uint64_t offset = 0;  // in the target
  std::uint64_t length = 0;  // decoded size
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
  // When the run fetches the bundle span by span: the first bundle byte of the span file that holds the
  // piece (unless the bundle was stored whole after all, see PipelineState::stored_whole).
  std::optional<std::uint64_t> span_start;
};

using AssemblyChunk = std::variant<LocalPiece, BundlePiece>;

// One worker's open source files. Bounded, so a run over thousands of reused files never exhausts
// descriptors.
class ReaderCache {
 public:
  static constexpr std::size_t kMaxOpen = 64;
  ReaderCache() = default;
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;

  // The open descriptor for path, opening it on first use; -1 with errno set on failure.
  int get(const std::string& path);
  void evict(const std::string& path);
  std::size_t size() const { return fds_.size(); }
  bool holds(const std::string& path) const { return fds_.count(path) > 0; }

 private:
  std::unordered_map<std::string, UniqueFd> fds_;
};

using PieceResult = Result<std::span<const unsigned char>, core::PatchError>;

// The piece's bytes, placed from position `at` of the buffer (which is grown to hold them, never shrunk),
// valid until the next call with the same buffer.
PieceResult read_local_piece(ReaderCache& cache, std::vector<unsigned char>& buffer,
                             const std::string& game_dir, const LocalPiece& piece, std::size_t at = 0);

// The piece's decoded bytes, exactly `length` of them. A range that does not decode, or decodes to another
// size, deletes the bundle so the next run downloads it again.
Result<std::vector<unsigned char>, core::PatchError> read_bundle_piece(PipelineState& state,
                                                                       const std::string& bundle_dir,
                                                                       const BundlePiece& piece);
// The same, with a worker's own buffers: the compressed bytes are read through `window` (at most 1 MiB of
// them at a time) and decoded from position `at` of `buffer`. Both are only ever grown, so a worker that
// reuses them allocates nothing per chunk. The bytes are valid until the next call with the same buffer.
PieceResult read_bundle_piece(PipelineState& state, const std::string& bundle_dir, const BundlePiece& piece,
                              std::vector<unsigned char>& window, std::vector<unsigned char>& buffer,
                              std::size_t at = 0);

// Drops the bundle's cached open file and deletes the file (a failure to delete is ignored).
void discard_bundle(PipelineState& state, const std::string& bundle_dir, const std::string& bundle_id);
// The same for every file the run keeps the bundle's bytes in: its bundle file and its span files.
void discard_bundle(PipelineState& state, const std::string& bundle_dir, const std::string& bundle_id,
                    const BundleAnalysis& analysis);

void evict_reader(ReaderCache& cache, const std::string& path);

std::string bundle_file_path(const std::string& bundle_dir, const std::string& bundle_id);

}  // namespace dhv::patch
