/*
 * Answers the interface's questions from two sources, launcher.db and the game directory on disk,
 * and hands folders to the app to open. Settings are stored as text, so booleans travel as "true"
 * and "false". Nothing is cached here: each call reads the database or disk again, except that
 * get_game_state first consults the launcher-wide current state.
 */
#include "core/command_bodies.hpp"

#include <filesystem>

#include "core/database.hpp"
#include "core/log_dir_in_use.hpp"
#include "core/paths.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

bool path_exists(const fs::path& p) {
  // With an error_code the query does not throw on a file system error; it answers false, as for a
  // missing path.
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

OJson to_json(const DatabaseValues& v) {
  OJson j = OJson::object();
  j["remember"] = v.remember;
  j["username"] = v.username;
  j["token"] = v.token;
  j["current_game"] = v.current_game;
  return j;
}

// Missing values get defaults, and so do failed reads, because get_value_from_database answers
// none for both. Only a failed open or a "remember" text other than the two accepted words makes
// the load fail.
Result<DatabaseValues, std::string> load_database() {
  auto db = open_launcher_db();
  if (!db) return err(std::move(db).error());
  auto remember = get_value_from_database(*db, "remember").value_or("false");
  DatabaseValues v;
  v.username = get_value_from_database(*db, "username").value_or("");
  v.token = get_value_from_database(*db, "token").value_or("");
  v.current_game = get_value_from_database(*db, "current_game").value_or("dhv");
  if (remember != "true" && remember != "false") {
    return err(std::string("provided string was not `true` or `false`"));
  }
  v.remember = remember == "true";
  return v;
}

Result<void, std::string> save_variable(std::string_view variable, std::string_view value) {
  auto db = open_launcher_db();
  if (!db) return err(std::move(db).error());
  return save_variable_internal(*db, variable, value);
}

GameState get_game_state(AppHandle& app, std::string_view slug, std::string_view /*check_version*/) {
  // Only these two states win over the disk; with any other stored state the answer is worked out
  // below.
  if (auto stored = get_current_state(); stored && (std::holds_alternative<state::Patching>(*stored) ||
                                                    std::holds_alternative<state::Error>(*stored))) {
    return *stored;
  }
  bool marker = false, files = false;
  if (auto dir = get_game_dir(app, slug)) {
    marker = path_exists(*dir / kPatchMarkerName);
    files = is_regular(*dir / "dhv.exe") && is_regular(*dir / kGameDbName);
  }
  std::string version = get_database_game_version(slug).value_or("");
  // A refused slug leaves files false and ends here too. With both files present and version "1.2"
  // recorded, the result is Ready with "1.2", or Ready with an empty version while the patch
  // marker exists.
  if (!files || version.empty()) return state::NotInstalled{};
  // An unfinished run may have left any mix of old and new files: no version can be vouched for.
  return state::Ready{marker ? std::string() : version};
}

bool is_game_installed(AppHandle& app, std::string_view slug) {
  auto dir = get_game_dir(app, slug);
  return dir && is_dir(*dir) && get_database_game_version(slug).has_value();
}

std::optional<std::string> get_game_folder_path(AppHandle& app, std::string_view slug) {
  auto dir = get_game_dir(app, slug);
  if (!dir || !is_valid_utf8(dir->native())) return std::nullopt;
  return dir->native();
}

Result<void, std::string> open_client_files_folder(AppHandle& app, std::string_view slug) {
  auto dir = get_game_dir(app, slug);
  if (!dir) return err(std::move(dir).error());
  if (!is_dir(*dir)) return err(std::string("Game is not installed yet"));
  return app.open_path(dir->native());
}

Result<void, std::string> open_log_dir(AppHandle& app) {
  auto dir = log_dir();
  if (!dir) return err(std::string("Log directory not initialized"));
  return app.open_path(dir->native());
}

Result<bool, std::string> get_streamer_mode() {
  auto db = open_launcher_db();
  if (!db) return err(std::move(db).error());
  // A setting that was never saved compares unequal to "true", so streamer mode is off by default.
  return get_value_from_database(*db, "streamer_mode") == "true";
}

Result<void, std::string> set_streamer_mode(bool enabled) {
  return save_variable("streamer_mode", enabled ? "true" : "false");
}

}  // namespace dhv::core
