#include "launch/updater_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"

namespace dhv::launch {
namespace {

std::string os_error(const char* what, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(code), code);
}

constexpr std::string_view kTmpInfix = ".dhv_tmp.";
constexpr std::size_t kTmpSuffixLength = 6;  // mkstemp's XXXXXX

Result<std::filesystem::path, std::string> resolve(const std::filesystem::path& path) {
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) return err(fmt::format("cannot resolve {}: {}", path.string(), ec.message()));
  return target;
}

// A fresh temporary file beside `target`, locked, so that the rename stays on one file system and two
// installers never write the same file. Its lock tells the clean-up of another launcher that it is in use;
// a clean-up that took the name between its creation and the lock is seen, and another name is taken.
Result<std::pair<UniqueFd, std::filesystem::path>, std::string> create_locked_temporary(
    const std::filesystem::path& target) {
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = target.string() + std::string(kTmpInfix) + "XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return err(os_error("cannot create", tmpl, errno));
    if (::flock(fd.get(), LOCK_EX) != 0) {
      const int code = errno;
      ::unlink(tmpl.c_str());
      return err(os_error("cannot lock", tmpl, code));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(tmpl.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return std::pair{std::move(fd), std::filesystem::path(std::move(tmpl))};
    if (attempt == 10) return err(os_error("cannot keep", tmpl, ENOENT));
  }
}

}  // namespace

Result<void, std::string> AppImageInstaller::can_install() {
  auto target = resolve(path_);
  if (!target) return err(std::move(target.error()));
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return err(os_error("cannot read metadata of", *target, errno));
  const auto dir = target->parent_path();
  if (::access(dir.c_str(), W_OK) != 0) return err(os_error("cannot write to", dir, errno));
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return err(os_error("cannot read the free space of", dir, errno));
  const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  const std::uint64_t needed = 2 * static_cast<std::uint64_t>(st.st_size);
  if (free < needed)
    return err(
        fmt::format("not enough free space in {}: {} bytes free, {} needed", dir.string(), free, needed));
  return {};
}

void AppImageInstaller::remove_leftovers() {
  auto target = resolve(path_);
  if (!target) return;
  const std::string prefix = target->filename().string() + std::string(kTmpInfix);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(target->parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTmpSuffixLength) continue;
    // An installation of another launcher holds its file locked while it writes it: that one stays.
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(it->path().c_str()) == 0)
      log::info(log::kUpdater, "Removed the leftover of an interrupted update: {}",
                log::quoted(it->path().native()));
  }
}

Result<void, std::string> AppImageInstaller::install(std::span<const std::uint8_t> bytes) {
  // Signed bytes that are no program would leave a launcher that cannot start again: refused like a failed
  // check, the old image kept.
  static constexpr std::uint8_t kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  if (bytes.size() < sizeof kElfMagic ||
      !std::equal(std::begin(kElfMagic), std::end(kElfMagic), bytes.begin()))
    return err(
        std::string("the update is not an executable program (no ELF header); the current launcher is kept"));
  auto resolved = resolve(path_);
  if (!resolved) return err(std::move(resolved.error()));
  const auto& target = *resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return err(os_error("cannot read metadata of", target, errno));

  auto created = create_locked_temporary(target);
  if (!created) return err(std::move(created.error()));
  UniqueFd fd = std::move(created->first);
  const std::filesystem::path tmp = std::move(created->second);
  auto fail = [&](const char* what, int code) -> Result<void, std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return err(os_error(what, tmp, code));
  };
  if (auto w = write_all(fd.get(), bytes.data(), bytes.size()); !w)
    return fail("cannot write", w.error().os_code);
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("cannot set the mode of", errno);
  if (::fsync(fd.get()) != 0) return fail("cannot sync", errno);
  // Keeps the lock past the close, until the rename; never inherited by a program started meanwhile, which
  // would hold the new image open for writing.
  UniqueFd lock_holder(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.close() != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return err(os_error("cannot close", tmp, code));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return err(
        fmt::format("cannot replace {}: {} (os error {})", target.string(), std::strerror(code), code));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Result<void, std::string> AppImageInstaller::restart(const std::vector<std::string>& args) {
  std::vector<std::string> argv_store;
  argv_store.push_back(path_.string());
  if (!args.empty()) argv_store.insert(argv_store.end(), args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_descriptors_on_exec();
  ::execv(path_.c_str(), argv.data());
  return err(os_error("cannot execute", path_, errno));
}

void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range: each open descriptor in turn (the listing's own are close-on-exec already).
  UniqueFd listing(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : entry_names(listing.get())) {
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || fd < 3) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace dhv::launch
