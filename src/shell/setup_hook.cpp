#include "shell/setup_hook.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounts/account_store.hpp"
#include "core/paths.hpp"
#include "launch/updater.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"

namespace dhv::shell {

const char* const kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "            variable TEXT PRIMARY KEY,\n"
    "            value TEXT\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS game_versions (\n"
    "            slug TEXT PRIMARY KEY,\n"
    "            version TEXT\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS account_aliases (\n"
    "            username TEXT PRIMARY KEY,\n"
    "            alias TEXT NOT NULL\n"
    "        );";

namespace {

std::string errno_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

}  // namespace

namespace {

// A file for the copy that no other name can reach while it is written: an unnamed file in the target's
// folder where the file system has them (and /proc can name it later), else a fresh name of its own. A fixed
// temporary name would let a second launcher migrating at the same moment unlink ours and move its own half
// copy into place.
struct CopyTarget {
  UniqueFd fd;
  std::filesystem::path named;  // empty for an unnamed file
};

Result<CopyTarget, std::string> open_copy_target(const std::filesystem::path& target) {
  CopyTarget out;
  if (::access("/proc/self/fd", X_OK) == 0) {
    // Holds accounts and tokens: owner-only from its first byte.
    out.fd = UniqueFd(::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.fd) return out;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return err(errno_text(errno));
  }
  std::string tmpl = target.native() + ".dhv_tmp.XXXXXX";
  out.fd = UniqueFd(::mkostemp(tmpl.data(), O_CLOEXEC));  // 0600, never through a link
  if (!out.fd) return err(errno_text(errno));
  out.named = std::move(tmpl);
  return out;
}

// Gives the finished copy its name, never over a launcher.db that appeared meanwhile.
int publish_copy(const CopyTarget& copy, const std::filesystem::path& target) {
  if (!copy.named.empty())
    return ::renameat2(AT_FDCWD, copy.named.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  const std::string self = fmt::format("/proc/self/fd/{}", copy.fd.get());
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

Result<void, std::string> copy_private(const std::filesystem::path& source,
                                       const std::filesystem::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return err(errno_text(errno));
  // The copy is written whole before it gets its name: a copy cut short (a killed launcher, a full disk)
  // never stands as launcher.db, and the next start copies again.
  auto opened = open_copy_target(target);
  if (!opened) return err(std::move(opened.error()));
  CopyTarget& out = *opened;
  auto fail = [&](int e) -> Result<void, std::string> {
    if (!out.named.empty()) ::unlink(out.named.c_str());
    return err(errno_text(e));
  };
  char buf[65536];
  for (;;) {
    auto n = read_some(in.get(), buf, sizeof buf);
    if (!n) return fail(n.error().os_code);
    if (*n == 0) break;
    if (auto w = write_all(out.fd.get(), buf, *n); !w) return fail(w.error().os_code);
  }
  if (::fsync(out.fd.get()) != 0) return fail(errno);
  if (publish_copy(out, target) != 0) return fail(errno);
  return {};  // synced above: what the close could still report is already on disk
}

Result<void, std::string> run_setup_hook(AppHandle& app, const SetupOps& ops) {
  auto install = ops.get_install_dir(app);
  if (!install) return err("Failed to resolve install directory: " + install.error());
  const std::filesystem::path install_dir = install.value();
  const auto target = install_dir / "launcher.db";

  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) {
    if (auto data_dir = app.app_data_dir()) {
      auto source = *data_dir / "launcher.db";
      if (std::filesystem::exists(source, ec)) {
        if (auto copied = copy_private(source, target)) {
          log::info(log::kLib, "Migrated launcher.db from {}", log::quoted(data_dir->native()));
        } else {
          log::error(log::kLib, "Failed to migrate launcher.db from {}: {}", log::quoted(data_dir->native()),
                     copied.error());
        }
      }
    }
  }

  log::info(log::kLib, "Install directory: {}", log::quoted(install_dir.native()));
  log::info(log::kLib,
            "HTTP TLS backend: OpenSSL through libcurl; the clients trust their own built-in set of root "
            "certificates");

  auto db = SqliteDb::open(target, 0600);
  if (!db) return err("Failed to open launcher.db: " + db.error().to_string());
  if (auto r = db.value().exec(kSchemaBatch); !r) {
    return err("Failed to create the launcher.db tables: " + r.error().to_string());
  }
  if (auto r = ops.ensure_accounts_table(db.value()); !r) return err(std::move(r.error()));
  if (ops.start_update_task) ops.start_update_task(app);
  return {};
}

}  // namespace dhv::shell

namespace dhv::shell {

SetupOps default_setup_ops(launch::UpdateTasks& updates) {
  SetupOps ops;
  ops.get_install_dir = [](AppHandle& app) { return core::get_install_dir(app); };
  ops.ensure_accounts_table = [](SqliteDb& db) { return accounts::ensure_accounts_table(db); };
  ops.start_update_task = [&updates](AppHandle& app) { launch::start_startup_update_task(app, updates); };
  return ops;
}

}  // namespace dhv::shell
