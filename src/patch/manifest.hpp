// The manifest document of one game version: every file with its hash and the chunks it is built from, each
// chunk located in a zstd bundle. Parsing is lenient about unknown keys and strict about the values the
// engine relies on.
//
// Where a manifest, or one of its paths, is refused, from the first look to the last:
// - parse_manifest_json (manifest_parse.cpp): not JSON, a value of the wrong type, a path or bundle id that
//   breaks its rule (is_valid_manifest_path, is_valid_bundle_id);
// - check_manifest_layout (manifest.cpp): what every game folder refuses alike, such as a path listed twice;
// - check_name_aliases (manifest.cpp): what only this game folder refuses, two paths it cannot tell apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/game_state.hpp"
#include "patch/engine_entries.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

struct ChunkSpec {
  std::uint64_t offset = 0;  // position of the chunk's first byte in the file
  std::uint64_t length = 0;  // decompressed length
  std::string crc;           // identity text, compared as text and never computed
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
  std::string bundle_crc;  // bundle id: names the bundle file and its URL
  bool operator==(const ChunkSpec&) const = default;
};

struct FileSpec {
  std::string path;       // relative to the game directory, "/" separated
  std::string file_hash;  // XXH3-128 as 32 lower-case hex digits; "" = not checked
  std::vector<ChunkSpec> chunks;
  bool operator==(const FileSpec&) const = default;
};

// A file's size: the sum of its chunk lengths, saturating at the largest u64 (only a corrupt manifest gets
// there).
std::uint64_t file_total_size(const FileSpec& file);

// Non-empty and relative: every "/"-separated component is non-empty and neither "." nor ".." (so no leading
// or trailing "/" and no "//"), and no NUL byte anywhere.
bool is_valid_manifest_path(std::string_view path);
// Non-empty, no "/", no "\", no "..".
bool is_valid_bundle_id(std::string_view id);

// Calls `visit` with each folder that holds the manifest path, from the top down ("a", then "a/b" for
// "a/b/c"), for as long as it answers true; whether every call did.
template <class Visit>
bool for_each_folder_of(std::string_view path, Visit&& visit) {
  for (auto slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1))
    if (!visit(path.substr(0, slash))) return false;
  return true;
}

// Parses a manifest text. Unknown keys are ignored; a top level without a "manifest" array, a missing or
// ill-typed required value, or a path or bundle id that breaks its rule, rejects the whole document as
// CorruptData, as does a text that is not JSON or nests deeper than MAX_JSON_DEPTH. The text is read in one
// pass straight into the records, so the memory it takes follows the result, not the size of the text.
Result<std::vector<FileSpec>, core::PatchError> parse_manifest_json(std::string_view text);

// Whether the path's file name ends in the temporary suffix: such a name is the patcher's, never a game
// file's.
bool is_temporary_name(std::string_view path);

// Checks of a freshly fetched manifest beyond parsing: no path listed twice, none that is also a folder of
// another, none that lies in one of the engine's own entries (is_engine_entry) or ends in the temporary
// suffix, every file's chunks (sorted by offset) tile [0, size) exactly, and no chunk end or bundle end
// overflows. Errors are CorruptData naming the path.
Result<void, core::PatchError> check_manifest_layout(const std::vector<FileSpec>& files);

// Fails, naming both, when two paths of the manifest name one file in the game folder (their folded forms
// are equal and its file system does not tell them apart, as its listing shows): both could never be in
// place at once. Looks at the disk, so it runs once the game folder exists, before anything is planned.
Result<void, core::PatchError> check_name_aliases(const std::vector<FileSpec>& files,
                                                  const std::string& game_dir);

struct OpenedManifest {
  std::vector<FileSpec> files;
  std::string raw;  // the body exactly as received (after content decoding); what the run stores
};

// The largest manifest taken, counted after gzip or Brotli decoding. A game of a million chunks has a
// manifest of about 190 MB; this leaves room above that while bounding what one fetch can hold in memory (the
// text is kept beside what is parsed from it).
inline constexpr std::uint64_t kManifestMaxBytes = std::uint64_t{256} << 20;

struct ManifestFetchOptions {
  std::chrono::milliseconds retry_pause{500};
  std::chrono::seconds connect_timeout{60};
  // A transfer slower than this for this long fails the attempt, so a manifest that trickles cannot hold the
  // run.
  http::LowSpeedLimit low_speed = http::kTransferFloor;
  std::optional<std::string> ca_bundle;              // trusted roots; none = the built-in set
  std::uint64_t max_body_bytes = kManifestMaxBytes;  // a longer body fails the attempt
  // Raised: the fetch ends with OperationCancelled, during a transfer or a pause.
  const std::atomic<bool>* cancel = nullptr;
};

// Fetches (up to 4 attempts), checks UTF-8, parses and checks the manifest at `url`; sets the
// FetchingManifest state.
Result<OpenedManifest, core::PatchError> open_manifest(const std::string& url,
                                                       core::GameStateManager& manager,
                                                       const ManifestFetchOptions& options = {});

}  // namespace dhv::patch
