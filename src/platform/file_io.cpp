#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dhv {

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       bool durable) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return err(IoError::last());
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  if (durable && ::fsync(fd.get()) != 0) return err(IoError::last());
  if (fd.close() != 0) return err(IoError::last());
  return {};
}

namespace {

PrivateFileError foreign_error(PrivateFileError::Cause cause, std::string what) {
  return {cause, IoError::custom(IoErrorKind::InvalidData, std::move(what))};
}

// One try: the descriptor, or what stands in the way.
Result<UniqueFd, PrivateFileError> try_open(const std::filesystem::path& path, mode_t mode, bool truncate) {
  using Cause = PrivateFileError::Cause;
  // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of waiting for one; it has no effect on a
  // regular file. No O_TRUNC here: nothing is changed before the entry is known to be ours.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) return err(foreign_error(Cause::Link, "a symbolic link stands at this name"));
    if (e == ENXIO || e == EISDIR || e == ENODEV) {
      return err(foreign_error(Cause::NotRegular, "something other than a regular file stands at this name"));
    }
    return err(PrivateFileError{Cause::Io, IoError::from_errno(e)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(PrivateFileError{Cause::Io, IoError::last()});
  if (!S_ISREG(st.st_mode)) {
    return err(foreign_error(Cause::NotRegular, "something other than a regular file stands at this name"));
  }
  if (st.st_nlink > 1)
    return err(foreign_error(Cause::Link, "the file at this name has other names (hard links)"));
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return err(PrivateFileError{Cause::Io, IoError::last()});
  }
  if (truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return err(PrivateFileError{Cause::Io, IoError::last()});
  }
  return fd;
}

}  // namespace

Result<UniqueFd, PrivateFileError> open_private_file(const std::filesystem::path& path, mode_t mode,
                                                     ForeignEntry foreign, bool truncate) {
  auto first = try_open(path, mode, truncate);
  if (first || foreign == ForeignEntry::Refuse || first.error().cause == PrivateFileError::Cause::Io) {
    return first;
  }
  // unlink never follows a link: the entry goes, whatever it points to stays. A folder cannot be unlinked and
  // stays an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return err(PrivateFileError{PrivateFileError::Cause::Io, IoError::last()});
  }
  return try_open(path, mode, truncate);
}

Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode) {
  auto fd = open_private_file(path, mode, ForeignEntry::Replace, /*truncate=*/true);
  if (!fd) return err(std::move(fd.error().io));
  if (auto w = write_all(fd->get(), bytes); !w) return w;
  if (fd->close() != 0) return err(IoError::last());
  return {};
}

}  // namespace dhv
