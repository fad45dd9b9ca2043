// Whether a folder or file may be trusted as this user's own: owned by the effective user, not a link, and
// (for a folder) writable by nobody else. What the launcher keeps its database, logs, prefixes and managed
// runtime in must pass it, so that another local user can neither read nor plant anything there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace dhv {

// The folder is ours: a real folder (never followed as a link) owned by the effective user, that others
// cannot write (group write only for the user's own group). The error names the folder and the reason.
Result<void, std::string> check_own_folder(const std::filesystem::path& dir);

// Why a folder could not be made or taken: the system's error when one failed (os_code), else a folder
// that is not ours (os_code 0). `text` says either, naming the folder.
struct OwnFolderError {
  std::string text;
  int os_code = 0;
  // The system error's own text ("<strerror> (os error N)") when there is one, else `text`.
  std::string reason() const;
};

// Creates what is missing of `dir` owner-only (0700), then checks `dir` with check_own_folder.
Result<void, OwnFolderError> ensure_own_folder(const std::filesystem::path& dir);

// An existing entry at `path` is a regular file of the effective user that others cannot write, not a link;
// none when nothing stands there. Its status (from lstat) when it is ours.
Result<std::optional<struct stat>, std::string> check_own_file(const std::filesystem::path& path);

// The user's home folder: `home` (the HOME variable) when set and not empty, else the password database's
// entry for the effective user; an error when neither gives one. Never a guessed folder such as /tmp.
Result<std::filesystem::path, std::string> home_folder(const std::optional<std::string>& home);

}  // namespace dhv
