// launcher.db (settings and installed versions, in the install directory) and each game's game.db (the last
// applied manifest) with the patch marker beside it. Every launcher.db operation opens and closes its own
// connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace dhv::core {

inline constexpr const char* kLauncherDbName = "launcher.db";
inline constexpr const char* kGameDbName = "game.db";
inline constexpr const char* kPatchMarkerName = ".dhv_patch_incomplete";

// --- launcher.db ---

// Creates settings, game_versions and account_aliases when missing, in one batch (the set-up hook's schema).
Result<void, std::string> create_launcher_tables(SqliteDb& db);

// Opens APP_DATA_DIR/launcher.db read-write, creating it owner-only (it holds account tokens); no busy
// timeout.
Result<SqliteDb, std::string> open_launcher_db();

// Inserts or replaces one setting on a connection the caller opened; the error is SQLite's text.
Result<void, std::string> save_variable_internal(SqliteDb& db, std::string_view variable,
                                                 std::string_view value);

// One setting; none on any failure, a missing row or NULL. An empty value stays empty.
std::optional<std::string> get_value_from_database(SqliteDb& db, std::string_view variable);

// The recorded version of a game slug; none on any failure, a missing row or NULL.
std::optional<std::string> get_database_game_version(std::string_view slug);

// Records the installed version of a game slug.
Result<void, std::string> set_version(std::string_view slug, std::string_view version);

// --- game.db ---

// Opens (creating when missing) a game's database with its manifest table in write-ahead-log mode.
Result<SqliteDb, PatchError> open_database(const std::string& path);

// The stored manifest text; none when there is none, it is not UTF-8 or the read fails.
std::optional<std::string> load_manifest(SqliteDb& db);

Result<void, PatchError> save_manifest(SqliteDb& db, std::string_view json);

// Creates (with "1") or removes the marker of an unfinished patch run; failures are ignored.
void set_patch_marker(const std::filesystem::path& game_dir, bool present);

}  // namespace dhv::core
