// Synthetic game versions for tests, benchmarks and the demo: files -> fixed-size chunks -> one zstd frame
// per chunk -> bundles named by their CRC-64 -> a manifest with XXH3-128 file hashes. Everything streams
// through disk, so a version of several GiB never sits in memory; the same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "patch/manifest.hpp"

namespace dhv::gamegen {

struct BuildOptions {
  std::uint64_t seed = 1;
  std::size_t file_count = 24;
  std::uint64_t min_file_size = 0;
  std::uint64_t max_file_size = 256 * 1024;
  std::uint64_t chunk_size = 64 * 1024;
  std::uint64_t bundle_size = 512 * 1024;  // a bundle is closed once its compressed bytes reach this
  double compressible_share = 0.5;         // share of 4 KiB blocks that are repetitive text rather than noise
  int zstd_level = 1;
  bool write_files = true;  // also write the game files themselves under files_dir
  // When not empty, the exact sizes of the first files (file_count still counts them all); the rest and
  // the files a next version adds are drawn between min_file_size and max_file_size.
  std::vector<std::uint64_t> file_sizes;
};

// Shares of the previous version's files in the next one; the rest stay unchanged.
struct VersionDelta {
  std::uint64_t seed = 2;
  double changed = 0.25;  // some chunk-sized blocks rewritten, sometimes grown
  double removed = 0.1;
  double added = 0.15;           // new files, counted against the previous file count
  double added_as_copies = 0.5;  // share of added files that copy an unchanged file (local chunk reuse)
  double kept_chunks = 0.6;      // share of a changed file's chunks that keep their old bytes
};

struct GameVersion {
  std::filesystem::path root;
  std::filesystem::path files_dir;      // the installed form: root/files
  std::filesystem::path bundles_dir;    // root/bundles/<id>.bin
  std::filesystem::path manifest_path;  // root/manifest.json
  std::vector<patch::FileSpec> files;   // as written into the manifest
  std::vector<std::string> bundle_ids;  // every bundle the manifest references, sorted
  std::uint64_t total_bytes = 0;        // sum of file sizes
  BuildOptions options;

  std::string manifest_text() const;
  std::filesystem::path bundle_path(const std::string& id) const { return bundles_dir / (id + ".bin"); }
  const patch::FileSpec* find(const std::string& path) const;
};

// Builds a fresh version under `out_dir` (created; must not hold an older version).
GameVersion build_version(const std::filesystem::path& out_dir, const BuildOptions& options);

// Builds the next version from `previous` (which must have been built with write_files): unchanged files keep
// their chunks and bundles (the bundle files are linked or copied), changed and added files get new bundles.
GameVersion build_next_version(const GameVersion& previous, const std::filesystem::path& out_dir,
                               const VersionDelta& delta);

// Copies a version's files into `game_dir`, as if it had been installed.
void install_version(const GameVersion& version, const std::filesystem::path& game_dir);

// XXH3-128 of a file's bytes as 32 lower-case hex digits, high half first; "" when it cannot be read.
std::string file_hash_of(const std::filesystem::path& path);

}  // namespace dhv::gamegen
