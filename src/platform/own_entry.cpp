/*
 * Decides whether folders and files belong to the effective user alone, and creates or finds such
 * folders. Both checks look at the entry with lstat, settle its type, then leave owner and mode to
 * check_owner. ensure_own_folder creates the missing levels and ends with check_own_folder, so a
 * folder that already existed is judged by the same rule as a new one.
 */
#include "platform/own_entry.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/utf8.hpp"

namespace dhv {
namespace {

// For messages only; system calls get the path's own bytes.
std::string name_of(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

std::string errno_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

Result<void, std::string> check_owner(const std::filesystem::path& p, const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return err(fmt::format("{} belongs to another user (uid {})", name_of(p), st.st_uid));
  // Group write counts as ours only for the user's own group (the usual user-private group).
  const bool others_write =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
  // With the user's own group, mode 0775 passes and 0777 fails. A sticky bit makes no difference,
  // so 1777 fails as well. The mask 07777 keeps the file type bits out of the message.
  if (others_write)
    return err(fmt::format("{} can be written by other users (mode {:o})", name_of(p), st.st_mode & 07777));
  return {};
}

}  // namespace

Result<void, std::string> check_own_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err(fmt::format("{}: {}", name_of(dir), errno_text(errno)));
  // lstat describes the link itself, so a link to a proper folder is refused too.
  if (S_ISLNK(st.st_mode)) return err(fmt::format("{} is a symbolic link", name_of(dir)));
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} is not a folder", name_of(dir)));
  return check_owner(dir, st);
}

std::string OwnFolderError::reason() const {
  return os_code != 0 ? errno_text(os_code) : text;
}

Result<void, OwnFolderError> ensure_own_folder(const std::filesystem::path& dir) {
  // The missing folders, innermost last, each created by us and so ours from its first instant.
  std::vector<std::filesystem::path> missing;
  // Climbs until something exists. For /a/b/c with only /a present, the list holds /a/b/c, then
  // /a/b. A relative path ends at the empty parent, and the root, being its own parent, ends the
  // loop at the bottom test.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    const int e = errno;
    if (e != ENOENT) return err(OwnFolderError{fmt::format("{}: {}", name_of(p), errno_text(e)), e});
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Going through the list in reverse makes each parent before its child. EEXIST is let through
    // because the entry may have appeared since the climb; the check below then judges `dir`.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      const int e = errno;
      return err(OwnFolderError{fmt::format("cannot create {}: {}", name_of(*it), errno_text(e)), e});
    }
  }
  // The 0 makes reason() answer with this text instead of a system error.
  if (auto r = check_own_folder(dir); !r) return err(OwnFolderError{std::move(r.error()), 0});
  return {};
}

Result<std::optional<struct stat>, std::string> check_own_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is a success with an empty optional, so callers can tell "nothing there" from "not
    // ours".
    if (errno == ENOENT) return std::optional<struct stat>();
    return err(fmt::format("{}: {}", name_of(path), errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) return err(fmt::format("{} is a symbolic link", name_of(path)));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("{} is not a regular file", name_of(path)));
  if (auto r = check_owner(path, st); !r) return err(std::move(r.error()));
  return std::optional<struct stat>(st);
}

Result<std::filesystem::path, std::string> home_folder(const std::optional<std::string>& home) {
  if (home && !home->empty()) return std::filesystem::path(*home);
  const uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // No matching entry gives rc 0 with `found` null, so both are tested. pw_dir points into `buf`,
  // so the path returned must be built before `buf` goes away.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return err(
        fmt::format("HOME is not set and the password database names no home folder for user id {}", uid));
  return std::filesystem::path(found->pw_dir);
}

}  // namespace dhv
