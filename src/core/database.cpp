#include "core/database.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

constexpr unsigned kLauncherDbMode = 0600;

constexpr const char* kCreateLauncherTables =
    "CREATE TABLE IF NOT EXISTS settings (variable TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS game_versions (slug TEXT PRIMARY KEY, version TEXT);"
    "CREATE TABLE IF NOT EXISTS account_aliases (username TEXT PRIMARY KEY, alias TEXT NOT NULL);";
constexpr const char* kSaveVariable =
    "INSERT INTO settings (variable, value) VALUES (?, ?) ON CONFLICT(variable) DO UPDATE SET "
    "value=excluded.value";
constexpr const char* kGetVariable = "SELECT value FROM settings WHERE variable = ?";
constexpr const char* kGetVersion = "SELECT version FROM game_versions WHERE slug = ?";
constexpr const char* kSetVersion =
    "INSERT INTO game_versions (slug, version) VALUES (?, ?) ON CONFLICT(slug) DO UPDATE SET "
    "version=excluded.version";

constexpr const char* kCreateManifestTable =
    "CREATE TABLE IF NOT EXISTS manifest (id INTEGER PRIMARY KEY CHECK(id = 1), json TEXT NOT NULL)";
constexpr const char* kEnableWal = "PRAGMA journal_mode=WAL;";
constexpr const char* kLoadManifest = "SELECT json FROM manifest WHERE id = 1";
constexpr const char* kSaveManifest = "INSERT OR REPLACE INTO manifest (id, json) VALUES (1, ?)";

// Runs a statement with text parameters to its end; SQLite's error text on failure.
template <class... Params>
Result<void, std::string> run(SqliteDb& db, const char* sql, Params... params) {
  auto st = db.prepare(sql);
  if (!st) return err(st.error().to_string());
  int i = 0;
  for (std::string_view p : {std::string_view(params)...}) {
    if (auto b = st->bind_text(++i, p); !b) return err(b.error().to_string());
  }
  if (auto s = st->step(); !s) return err(s.error().to_string());
  return {};
}

// First column of the first row of a one-parameter query; none on any failure or NULL.
std::optional<std::string> query_text(SqliteDb& db, const char* sql, std::string_view param) {
  auto st = db.prepare(sql);
  if (!st || !st->bind_text(1, param).ok()) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

}  // namespace

Result<void, std::string> create_launcher_tables(SqliteDb& db) {
  auto r = db.exec(kCreateLauncherTables);
  if (!r) return err(r.error().to_string());
  return {};
}

Result<SqliteDb, std::string> open_launcher_db() {
  auto dir = app_data_dir();
  if (!dir) return err(std::string(kAppDataDirNotInitialized));
  auto db = SqliteDb::open(*dir / kLauncherDbName, kLauncherDbMode);
  if (!db) return err(db.error().to_string());
  return std::move(db).value();
}

Result<void, std::string> save_variable_internal(SqliteDb& db, std::string_view variable,
                                                 std::string_view value) {
  return run(db, kSaveVariable, variable, value);
}

std::optional<std::string> get_value_from_database(SqliteDb& db, std::string_view variable) {
  return query_text(db, kGetVariable, variable);
}

std::optional<std::string> get_database_game_version(std::string_view slug) {
  auto db = open_launcher_db();
  if (!db) return std::nullopt;
  return query_text(*db, kGetVersion, slug);
}

Result<void, std::string> set_version(std::string_view slug, std::string_view version) {
  auto db = open_launcher_db();
  if (!db) return err(std::move(db).error());
  return run(*db, kSetVersion, slug, version);
}

Result<SqliteDb, PatchError> open_database(const std::string& path) {
  log::info(log::kDatabase, "Opening game database at: {}", utf8_lossy(path));
  // A NUL would cut the path short and invalid UTF-8 cannot be named to SQLite as text: refuse both before
  // any file is touched.
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) {
    return err(from_db(path, "open", SqliteError{std::nullopt, "failed to process a path"}));
  }
  // Only "no such file" means absent; any other failure (a parent that is no directory, no search permission)
  // leaves the answer unknown and is reported.
  struct stat st;
  bool existed = ::lstat(path.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) return err(from_io(path, IoOperation::ReadMetadata, IoError::last()));

  // Never through a link: SQLite would create or change the database wherever it points.
  auto db = SqliteDb::open_unlinked(path);
  if (!db) return err(from_db(path, "open", db.error()));
  const char* context = "ensure manifest table";
  if (!existed) {
    log::info(log::kDatabase, "Database does not exist, creating schema");
    context = "create schema";
  }
  if (auto r = db->exec(kCreateManifestTable); !r) return err(from_db(path, context, r.error()));
  if (auto r = db->exec(kEnableWal); !r) return err(from_db(path, "enable WAL mode", r.error()));
  return std::move(db).value();
}

std::optional<std::string> load_manifest(SqliteDb& db) {
  // A prepared statement rather than a row callback, so the text arrives whole whatever bytes it holds.
  auto st = db.prepare(kLoadManifest);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->column_text(0);
  if (text && !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

Result<void, PatchError> save_manifest(SqliteDb& db, std::string_view json) {
  auto st = db.prepare(kSaveManifest);
  if (!st) return err(from_db("", "prepare save_manifest", st.error()));
  if (auto b = st->bind_text(1, json); !b) return err(from_db("", "bind save_manifest", b.error()));
  if (auto s = st->step(); !s) return err(from_db("", "execute save_manifest", s.error()));
  log::debug(log::kDatabase, "Saved manifest to database ({} bytes)", json.size());
  return {};
}

void set_patch_marker(const fs::path& game_dir, bool present) {
  auto marker = game_dir / kPatchMarkerName;
  if (present) {
    // A link or FIFO planted at the name is replaced: the marker is never written anywhere else.
    (void)write_private_file(marker, "1");
  } else {
    ::unlink(marker.c_str());
  }
}

}  // namespace dhv::core
