#include "platform/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace dhv {
namespace {
SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc;
  if (db) {
    e.code = sqlite3_extended_errcode(db);
    const char* m = sqlite3_errmsg(db);
    if (m) e.message = m;
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}
}  // namespace

Result<SqliteDb, SqliteError> SqliteDb::open(const std::filesystem::path& path,
                                             std::optional<unsigned> private_mode) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) {
    SqliteError e;
    e.message = "failed to process a path";
    return err(e);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (private_mode) {
    // Created (or tightened) by us first, so it never holds a byte with wider permissions; SQLite then opens
    // the same name with its own no-follow flag, so a link planted in between is refused as well.
    auto fd = open_private_file(path, static_cast<mode_t>(*private_mode), ForeignEntry::Refuse, false);
    if (!fd && fd.error().cause == PrivateFileError::Cause::Link) {
      SqliteError e;
      e.message =
          fmt::format("refusing to open {} through a link: {}", utf8_lossy(p), fd.error().io.to_string());
      return err(e);
    }
    if (!fd && fd.error().cause == PrivateFileError::Cause::NotRegular) {
      SqliteError e;
      e.code = SQLITE_CANTOPEN;
      e.message = sqlite3_errstr(SQLITE_CANTOPEN);
      return err(e);
    }
    flags |= SQLITE_OPEN_NOFOLLOW;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db, rc);
    sqlite3_close(db);
    return err(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return SqliteDb(db);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {
struct ExecCtx {
  const SqliteDb::RowCallback* cb;
};
int exec_trampoline(void* ctx, int ncols, char** values, char**) {
  auto* c = static_cast<ExecCtx*>(ctx);
  std::optional<std::string_view> cols[64];
  std::vector<std::optional<std::string_view>> many;
  std::optional<std::string_view>* out = cols;
  if (ncols > 64) {
    many.resize(ncols);
    out = many.data();
  }
  for (int i = 0; i < ncols; ++i) {
    if (values[i]) out[i] = std::string_view(values[i]);
  }
  return (*c->cb)(ncols, out) ? 0 : 1;
}
}  // namespace

Result<void, SqliteError> SqliteDb::exec(const std::string& sql, const RowCallback& on_row) {
  ExecCtx ctx{&on_row};
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), on_row ? exec_trampoline : nullptr, on_row ? &ctx : nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e;
    e.code = sqlite3_extended_errcode(db_);
    if (msg) e.message = msg;
    sqlite3_free(msg);
    return err(e);
  }
  return {};
}

Result<SqliteStmt, SqliteError> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return SqliteStmt(db_, st);
}

std::int64_t SqliteDb::changes() const {
  return sqlite3_changes64(db_);
}

SqliteError SqliteDb::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

SqliteStmt::~SqliteStmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<void, SqliteError> SqliteStmt::bind_text(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

Result<bool, SqliteError> SqliteStmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(error_of(db_, rc));
}

std::optional<std::string> SqliteStmt::column_text(int index) const {
  if (sqlite3_column_type(st_, index) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, index));
  int n = sqlite3_column_bytes(st_, index);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

}  // namespace dhv
