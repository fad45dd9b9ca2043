// The three directories everything is stored in: the install directory (launcher.db and one directory per
// game channel, chosen once and kept in APP_DATA_DIR), the game directory of a slug, and the per-user data
// directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace dhv::core {

inline constexpr const char* kAppDataDirNotInitialized = "APP_DATA_DIR not initialized";

// APP_DATA_DIR: empty until the first successful get_install_dir, then fixed for the life of the process.
std::optional<std::filesystem::path> app_data_dir();

// The cached install directory, or a fresh resolution that is cached when it succeeds (failures are not
// cached).
Result<std::filesystem::path, std::string> get_install_dir(AppHandle& app);

// Chooses and creates the install directory: next to the AppImage or where it was started when running as
// one, next to the executable otherwise, the per-user data directory when those are not writable or not
// folders of this user that others cannot write.
Result<std::filesystem::path, std::string> resolve_install_dir(AppHandle& app);

// The install directory joined with a validated slug; creates nothing.
Result<std::filesystem::path, std::string> get_game_dir(AppHandle& app, std::string_view slug);

// XDG_DATA_HOME (or the home folder joined with ".local/share") joined with "dhv"; creates nothing. The home
// folder is HOME, or the password database's when HOME is unset; an error when neither names one.
Result<std::filesystem::path, std::string> xdg_data_dir();

// The AppImage this launcher runs from: $APPIMAGE, but only when this executable lies under $APPDIR (the
// image's mount). None for a launcher that merely inherited the variables from another AppImage program.
std::optional<std::filesystem::path> running_appimage();

namespace testing_only {
void reset_app_data_dir();
}  // namespace testing_only

}  // namespace dhv::core
