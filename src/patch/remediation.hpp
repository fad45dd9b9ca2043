// Removing and replacing game files despite the two usual obstacles (a file without owner-write permission, a
// file briefly held busy), and best-effort purging of files the patch engine no longer wants.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "patch/manifest.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

using VoidResult = Result<void, core::PatchError>;

// Deletes a file; a permission failure is retried once after adding the owner-write bit, a busy file after
// 200, 500 and 1200 ms. Errors name the operation "remove" and the path.
VoidResult remove_with_remediation(const std::string& path);

// Renames source over destination with the same remedies; errors name "rename" and the destination.
VoidResult rename_with_remediation(const std::string& source, const std::string& destination);

// Deletes a file if it can; a missing file is silent, any other failure only logged.
void ensure_purge_file(const std::string& path);

// ensure_purge_file for each manifest path below the directory, except the engine's own entries and a path
// that may name a file of `keep`, the manifest just applied: the same file (device and inode), or a path of
// equal folded form (fold_name) unless the folder lists both names as entries of their own. On a folder that
// does not tell letter case apart, an old "Data.pak" is the new "data.pak", and its inode may not say so.
void ensure_purge_files(const std::vector<std::string>& paths, const std::string& directory,
                        const std::vector<FileSpec>& keep = {});

// Fails, naming both, when two paths of the manifest name one file in the game folder (their folded forms
// are equal and its file system does not tell them apart, as its listing shows): both could never be in
// place at once.
VoidResult check_name_aliases(const std::vector<FileSpec>& files, const std::string& game_dir);

// Clears what stands where the manifest needs a path, so that no later run fails on it the same way again: a
// non-folder in the place of one of its folders, and a folder in the place of one of its files when no file
// of the manifest lies below it. Only what `previous` (the manifest last applied) accounts for is deleted:
// its files, and folders left holding nothing else. Anything else is the player's and is moved aside whole,
// to "<name>.dhv_moved" (".1", ".2", ... when taken; a long name shortened as temporary names are), with a
// Warn line naming both paths. The engine's own entries (is_engine_entry) are never touched. Failures are
// only logged; returns how many entries went.
std::size_t clear_blocking_entries(const std::vector<FileSpec>& files, const std::vector<FileSpec>& previous,
                                   const std::string& game_dir);

namespace detail {

// The remedy loop shared by remove and rename, with the file operation and the pause injectable for tests.
struct RemedyOps {
  std::function<std::error_code()> attempt;                            // one try of the operation
  std::function<void(std::chrono::milliseconds)> pause;                // sleeps between busy retries
  std::function<std::error_code(const std::string&)> add_owner_write;  // the permission remedy
};

enum class RemedyKind { Remove, Rename };

VoidResult run_with_remediation(RemedyKind kind, const std::string& path, const RemedyOps& ops);

// Adds 0o200 to the permission bits of path, refusing to act through a symbolic link.
std::error_code add_owner_write(const std::string& path);

}  // namespace detail

}  // namespace dhv::patch
