#include "platform/sqlite.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/own_entry.hpp"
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

SqliteError refusal(std::string message, std::optional<int> code = std::nullopt) {
  SqliteError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

SqliteError refused_link(const std::string& p) {
  return refusal(
      fmt::format("refusing to open {} through a link: a symbolic link stands at this name", utf8_lossy(p)));
}

SqliteError cannot_open() {
  return refusal(sqlite3_errstr(SQLITE_CANTOPEN), SQLITE_CANTOPEN);
}

// Creates the database file owner-only under a temporary name and moves it into place only while the name is
// still free, so the descriptor closed here was never one that a connection to the database could share.
// False when something appeared at the name meanwhile.
Result<bool, SqliteError> create_private(const std::string& p, mode_t mode) {
  std::string tmp = p + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return err(cannot_open());  // what SQLite answers where it cannot create the file either
  const int chmod_rc = ::fchmod(fd.get(), mode);
  const int chmod_errno = errno;
  fd.reset();
  if (chmod_rc != 0) {
    ::unlink(tmp.c_str());
    return err(refusal(
        fmt::format("cannot create {}: {}", utf8_lossy(p), IoError::from_errno(chmod_errno).to_string())));
  }
  const int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE);
  const int e = errno;
  if (rc != 0) ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return err(refusal(fmt::format("cannot create {}: {}", utf8_lossy(p), IoError::from_errno(e).to_string())));
}

// Sets an existing file of ours to `mode` through a path-only descriptor, whose close drops no lock, and
// only when it is still the file that was checked.
Result<void, SqliteError> tighten(const std::string& p, const struct stat& seen, mode_t mode) {
  UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
    return err(refusal(fmt::format("refusing to open {}: it changed while it was checked", utf8_lossy(p))));
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  // Without /proc the name itself, just checked to be this file in a folder that only we can write.
  if (::chmod(proc.c_str(), mode) != 0 && (errno != ENOENT || ::chmod(p.c_str(), mode) != 0))
    return err(
        refusal(fmt::format("cannot set the mode of {}: {}", utf8_lossy(p), IoError::last().to_string())));
  return {};
}

// Makes sure the database and its journals are files of ours before SQLite opens them. No descriptor that
// could share the database's locks is opened here: POSIX record locks belong to the process, and closing any
// descriptor of the file would drop those that the process's other connections hold.
Result<void, SqliteError> prepare_private(const std::string& p, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT || attempt > 0)
        return err(refusal(fmt::format("cannot open {}: {}", utf8_lossy(p), IoError::last().to_string())));
      auto created = create_private(p, mode);
      if (!created) return err(std::move(created.error()));
      continue;  // created by us, or someone else's entry appeared: checked like any other
    }
    if (S_ISLNK(st.st_mode)) return err(refused_link(p));
    if (!S_ISREG(st.st_mode)) return err(cannot_open());
    // A second name of our own file (a backup made with hard links) does no harm; a file of someone else's
    // would let them read every token stored in it.
    if (st.st_uid != ::geteuid())
      return err(refusal(
          fmt::format("refusing to open {}: it belongs to another user (uid {})", utf8_lossy(p), st.st_uid)));
    if ((st.st_mode & 07777) != mode) {
      if (auto r = tighten(p, st, mode); !r) return r;
    }
    break;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (auto side = check_own_file(p + suffix); !side)
      return err(refusal(fmt::format("refusing to open {}: {}", utf8_lossy(p), side.error())));
  }
  return {};
}

}  // namespace

Result<SqliteDb, SqliteError> SqliteDb::open(const std::filesystem::path& path,
                                             std::optional<unsigned> private_mode) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return err(refusal("failed to process a path"));
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (private_mode) {
    if (auto r = prepare_private(p, static_cast<mode_t>(*private_mode)); !r) return err(std::move(r.error()));
    // SQLite opens the same name with its own no-follow flag, so a link planted in between is refused too.
    flags |= SQLITE_OPEN_NOFOLLOW;
  }
  return open_with(p, flags);
}

Result<SqliteDb, SqliteError> SqliteDb::open_unlinked(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return err(refusal("failed to process a path"));
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return err(refused_link(p));
  return open_with(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
}

Result<SqliteDb, SqliteError> SqliteDb::open_with(const std::string& p, int flags) {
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
