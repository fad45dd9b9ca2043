// LOG_DIR: the log directory in use, set once by start-up before any command runs and only read afterwards.
#pragma once

#include <filesystem>
#include <optional>

namespace dhv::core {

// Stores the log directory; a later call is ignored. Returns false when a directory was already set.
bool set_log_dir(const std::filesystem::path& dir);

// The log directory, or none before start-up set it.
std::optional<std::filesystem::path> log_dir();

namespace testing_only {
void reset_log_dir();
}  // namespace testing_only

}  // namespace dhv::core
