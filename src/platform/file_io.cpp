/*
 * Moves bytes through descriptors in loops that go on after short counts, and opens files at names
 * where something else may already stand. The positioned and the sequential write share one loop
 * and differ only in the system call passed to it. A private file is opened without truncation,
 * checked through the descriptor obtained, and only then given its mode and length. When a foreign
 * entry is found, the caller's choice decides whether it is unlinked and the open tried once more.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dhv {

namespace {

// Feeds `size` bytes starting at `data` to `step(p, n, done)` (one write of `n` bytes at `p`, `done` bytes
// in) until all are taken.
template <class Step>
Result<void, IoError> write_loop(const void* data, std::size_t size, Step step) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // If the first call takes 6 of 10 bytes, the next one gets p + 6, a size of 4 and done = 6.
    const ssize_t n = retry_interrupted([&] { return step(p + done, size - done, done); });
    if (n < 0) return err(IoError::last());
    if (n == 0) return err(IoError::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void, IoError> write_all(int fd, const void* data, std::size_t size) {
  return write_loop(data, size,
                    [fd](const unsigned char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

Result<void, IoError> pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  return write_loop(data, size, [fd, offset](const unsigned char* p, std::size_t n, std::size_t done) {
    // pwrite does not move the file position, so the progress is added here: offset 100 with 6
    // bytes done continues at 106.
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

Result<void, IoError> pread_exact(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = retry_interrupted(
        [&] { return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done)); });
    if (n < 0) return err(IoError::last());
    // The bytes read before the end stay in the buffer, so its content is partial after a failure.
    if (n == 0) return err(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, IoError> read_some(int fd, void* out, std::size_t size) {
  const ssize_t n = retry_interrupted([&] { return ::read(fd, out, size); });
  if (n < 0) return err(IoError::last());
  return static_cast<std::size_t>(n);
}

Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       bool durable) {
  // O_TRUNC drops the old content at once; a failure further down leaves an empty or partly
  // written file at the path.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return err(IoError::last());
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  if (durable && ::fsync(fd.get()) != 0) return err(IoError::last());
  // Closed explicitly because the destructor would discard the result of close.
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
    // Saved first, since building an error may run calls that change errno.
    const int e = errno;
    // O_NOFOLLOW turns a link in the last component into ELOOP.
    if (e == ELOOP) return err(foreign_error(Cause::Link, "a symbolic link stands at this name"));
    if (e == ENXIO || e == EISDIR || e == ENODEV) {
      return err(foreign_error(Cause::NotRegular, "something other than a regular file stands at this name"));
    }
    return err(PrivateFileError{Cause::Io, IoError::from_errno(e)});
  }
  // Asking the descriptor rather than the path describes the file actually opened, even if the
  // name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(PrivateFileError{Cause::Io, IoError::last()});
  // A successful open does not prove a regular file: Linux opens a FIFO read-write without a peer,
  // and a device may open too.
  if (!S_ISREG(st.st_mode)) {
    return err(foreign_error(Cause::NotRegular, "something other than a regular file stands at this name"));
  }
  // Mode and length belong to the inode, not the name, so this test must come before fchmod and
  // ftruncate or they would alter the file under its other names.
  if (st.st_nlink > 1)
    return err(foreign_error(Cause::Link, "the file at this name has other names (hard links)"));
  // The umask may have taken bits from a new file: 0660 under 022 is created as 0640 and gets 0660
  // here. The mask 07777 leaves out the file type bits.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return err(PrivateFileError{Cause::Io, IoError::last()});
  }
  if (truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return err(PrivateFileError{Cause::Io, IoError::last()});
  }
  return fd;
}

}  // namespace

std::optional<struct stat> sole_file_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_sole_file(st)) return std::nullopt;
  return st;
}

Result<UniqueFd, PrivateFileError> open_private_file(const std::filesystem::path& path, mode_t mode,
                                                     ForeignEntry foreign, bool truncate) {
  auto first = try_open(path, mode, truncate);
  // An Io failure does not show that the entry is foreign, so nothing is unlinked for it.
  if (first || foreign == ForeignEntry::Refuse || first.error().cause == PrivateFileError::Cause::Io) {
    return first;
  }
  // unlink never follows a link: the entry goes, whatever it points to stays. A folder cannot be unlinked and
  // stays an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // ENOENT does not lead here: the entry is already gone, which is all the second try needs.
    return err(PrivateFileError{PrivateFileError::Cause::Io, IoError::last()});
  }
  // There is no loop: a foreign entry that reappears after the unlink is returned as the error.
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
