// Best-effort deletion of the game files the patch engine no longer wants: the obsolete paths of a manifest
// applied, never a file the new manifest still names under another spelling.
#pragma once

#include <string>
#include <vector>

#include "patch/manifest.hpp"

namespace dhv::patch {

// Deletes a file if it can; a missing file is silent, any other failure only logged.
void ensure_purge_file(const std::string& path);

// ensure_purge_file for each manifest path below the directory, except the engine's own entries and a path
// that may name a file of `keep`, the manifest just applied: the same file (device and inode), or a path of
// equal folded form (fold_name) unless the folder lists both names as entries of their own. On a folder that
// does not tell letter case apart, an old "Data.pak" is the new "data.pak", and its inode may not say so.
void ensure_purge_files(const std::vector<std::string>& paths, const std::string& directory,
                        const std::vector<FileSpec>& keep = {});

}  // namespace dhv::patch
