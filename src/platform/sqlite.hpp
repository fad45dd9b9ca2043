// A thin RAII layer over SQLite's C API: one owned connection, prepared statements with text bound by byte
// length.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/sqlite_error.hpp"

namespace dhv {

class SqliteStmt;

class SqliteDb {
 public:
  // Opens with SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE (no busy timeout). A path holding a NUL byte fails
  // with the message "failed to process a path" and no code. With `private_mode` the database is a private
  // file of ours (it holds secrets): created or set to exactly that mode before SQLite sees it, never opened
  // through a symbolic link (refused with a message saying so), refused when it or one of its journals
  // belongs to another user, and anything but a regular file fails as SQLite's "unable to open database
  // file". No descriptor of the file is opened and closed on the way, so the process's locks on it stay.
  static Result<SqliteDb, SqliteError> open(const std::filesystem::path& path,
                                            std::optional<unsigned> private_mode = std::nullopt);
  // The same without `private_mode`, but a symbolic link at the name (even a dangling one) is refused rather
  // than followed.
  static Result<SqliteDb, SqliteError> open_unlinked(const std::filesystem::path& path);

  SqliteDb(SqliteDb&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Runs a batch of statements; `on_row` (optional) sees each result row's columns (nullopt for NULL) and
  // returns false to stop.
  using RowCallback = std::function<bool(int ncols, const std::optional<std::string_view>* values)>;
  Result<void, SqliteError> exec(const std::string& sql, const RowCallback& on_row = nullptr);

  Result<SqliteStmt, SqliteError> prepare(std::string_view sql);
  std::int64_t changes() const;
  SqliteError last_error() const;  // code and message of the connection's last failure
  sqlite3* raw() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  static Result<SqliteDb, SqliteError> open_with(const std::string& path, int flags);
  sqlite3* db_ = nullptr;
};

class SqliteStmt {
 public:
  SqliteStmt(SqliteStmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  // Binds a text parameter (1-based) with its byte length; any byte, NUL included, is kept.
  Result<void, SqliteError> bind_text(int index, std::string_view value);
  // One step: true when a row is ready, false when the statement is done.
  Result<bool, SqliteError> step();
  // Column value of the current row as text; nullopt for NULL.
  std::optional<std::string> column_text(int index) const;

 private:
  friend class SqliteDb;
  SqliteStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

}  // namespace dhv
