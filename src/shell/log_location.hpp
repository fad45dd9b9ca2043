// Where the log file goes: the chosen directory from the environment and its fallback (the directory in use
// is recorded in core's LOG_DIR).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace dhv::shell {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// XDG_STATE_HOME (unchanged, even empty), else the home folder (HOME, or the password database's) joined with
// ".local/state"; then "dhv/logs". Fails when no home folder is known.
Result<std::filesystem::path, std::string> choose_log_dir(const EnvLookup& env = env_text);
// TMPDIR (else "/tmp") joined with "dhv-logs".
std::filesystem::path fallback_log_dir(const EnvLookup& env = env_text);

// Creates the chosen directory, or the fallback after writing the warning line to `warnings`; fails with the
// fatal start-up text when the fallback cannot be created either. Either is taken only as a folder of this
// user that others cannot write (what is missing of it is created owner-only).
Result<std::filesystem::path, std::string> prepare_log_dir(const EnvLookup& env, std::string& warnings);

}  // namespace dhv::shell
