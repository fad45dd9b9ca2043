/*
 * Runs an unlink or a rename and, when it fails, picks a remedy by the error kind that from_io
 * assigns. The two public functions only bind the system call, the real sleep and the permission
 * change into a RemedyOps; run_with_remediation makes the retry decisions. The operations report
 * through std::error_code, where an empty code means success.
 */
#include "patch/remediation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/log.hpp"

namespace dhv::patch {

using core::from_io;
using core::IoOperation;
using core::PatchError;

namespace {

std::error_code last_error() {
  // Call this straight after the failing call: another library call in between may overwrite
  // errno.
  return {errno, std::generic_category()};
}

std::error_code unlink_path(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return last_error();
}

std::error_code rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return last_error();
}

void sleep_for(std::chrono::milliseconds ms) {
  std::this_thread::sleep_for(ms);
}

// Indexed by retry - 1 in a loop that counts to 3 by hand, so the two must change together. A file
// busy throughout costs 200 + 500 + 1200 = 1900 ms of waiting.
constexpr std::chrono::milliseconds kBusyPauses[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1200)};

}  // namespace

namespace detail {

std::error_code add_owner_write(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // A link may point anywhere, even out of the game directory: its target's permissions are not ours to
  // change.
  if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::operation_not_supported);
  // The mask drops the file type bits but keeps setuid, setgid and sticky: mode 0100444 becomes
  // 0444, then 0644.
  if (::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  return {};
}

VoidResult run_with_remediation(RemedyKind kind, const std::string& path, const RemedyOps& ops) {
  const bool is_remove = kind == RemedyKind::Remove;
  const IoOperation op = is_remove ? IoOperation::Remove : IoOperation::Rename;
  std::error_code ec = ops.attempt();
  if (!ec) return {};
  PatchError e = from_io(path, op, ec);

  if (e.kind() == PatchError::Kind::PermissionDenied) {
    // A set code means the remedy itself failed, so nothing is retried and the caller gets the
    // first error, not this one.
    if (std::error_code fix = ops.add_owner_write(path)) {
      if (is_remove) {
        log::debug(log::kRemediation, "Read-only clear failed on {}: {}; surfacing permission error", path,
                   IoError::from_code(fix).to_string());
      }
      return err(std::move(e));
    }
    std::error_code again = ops.attempt();
    if (!again) {
      log::info(log::kRemediation, "Cleared read-only on {} and {} successfully", path,
                is_remove ? "removed" : "renamed");
      return {};
    }
    // A remove reports what stopped it last; a rename keeps the first failure, which names the real obstacle.
    if (is_remove) return err(from_io(path, op, again));
    return err(std::move(e));
  }

  if (e.kind() == PatchError::Kind::FileInUse) {
    std::error_code last;
    for (int retry = 1; retry <= 3; ++retry) {
      auto pause = kBusyPauses[retry - 1];
      ops.pause(pause);
      // The new error is not classified again: a permission failure here just uses up the
      // remaining pauses.
      last = ops.attempt();
      if (!last) {
        log::info(log::kRemediation, "File lock on {} cleared after retry #{} ({}ms)", path, retry,
                  pause.count());
        return {};
      }
    }
    return err(from_io(path, op, last));
  }
  return err(std::move(e));
}

}  // namespace detail

VoidResult remove_with_remediation(const std::string& path) {
  detail::RemedyOps ops{[&] { return unlink_path(path); }, sleep_for, detail::add_owner_write};
  return detail::run_with_remediation(detail::RemedyKind::Remove, path, ops);
}

VoidResult rename_with_remediation(const std::string& source, const std::string& destination) {
  detail::RemedyOps ops{[&] { return rename_path(source, destination); }, sleep_for, detail::add_owner_write};
  // The destination is both the path that gets the write bit and the one errors name; the source
  // is known only to the attempt.
  return detail::run_with_remediation(detail::RemedyKind::Rename, destination, ops);
}

}  // namespace dhv::patch
