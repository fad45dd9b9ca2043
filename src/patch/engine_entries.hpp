// The entries the engine keeps in a game folder for itself, named in one place: what a manifest may never
// name, what clearing and purging never touch, and the suffixes of the engine's own temporary names.
#pragma once

#include <string>
#include <string_view>

namespace dhv::patch {

// The folder of bundle files inside the game folder.
inline constexpr std::string_view kBundleDirName = ".bundles";
// What a game file's temporary name ends in, while it is being written.
inline constexpr std::string_view kTmpSuffix = ".dhv_tmp";
// What a player's entry that stood in the way of the manifest is renamed to end in.
inline constexpr std::string_view kMovedSuffix = ".dhv_moved";
// The longest name one folder entry may have, in bytes.
inline constexpr std::size_t kNameMax = 255;

// Whether a name at the top of the game folder is one of the engine's: the bundle folder, the patch marker,
// the write probe, and game.db with every "game.db-*" file SQLite may keep beside it (journal, WAL, shared
// memory). Compared in folded form, since a folder that ignores case makes "Game.db" the database.
bool is_engine_entry(std::string_view top_name);

// The bundle folder of a game folder.
std::string bundle_dir_of(std::string_view game_dir);

// `path` with `suffix` added to its last component. A last component that would pass the longest name a
// folder takes (255 bytes) is cut, never inside a UTF-8 sequence, and given a digest of the whole name
// before the suffix, so that every legal name gets a legal, distinct one.
std::string name_with_suffix(std::string_view path, std::string_view suffix);

}  // namespace dhv::patch
