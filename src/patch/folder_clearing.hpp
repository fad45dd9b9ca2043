// Clearing what stands where a manifest needs a file or a folder: what the last manifest applied accounts for
// is deleted, anything of the player's is moved aside whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "patch/manifest.hpp"

namespace dhv::patch {

// Clears what stands where the manifest needs a path, so that no later run fails on it the same way again: a
// non-folder in the place of one of its folders, and a folder in the place of one of its files when no file
// of the manifest lies below it. Only what `previous` (the manifest last applied) accounts for is deleted:
// its files, and folders left holding nothing else. Anything else is the player's and is moved aside whole,
// to "<name>.dhv_moved" (".1", ".2", ... when taken; a long name shortened as temporary names are), with a
// Warn line naming both paths. The engine's own entries (is_engine_entry) are never touched. Failures are
// only logged; returns how many entries went.
std::size_t clear_blocking_entries(const std::vector<FileSpec>& files, const std::vector<FileSpec>& previous,
                                   const std::string& game_dir);

}  // namespace dhv::patch
