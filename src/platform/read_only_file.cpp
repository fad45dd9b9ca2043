/*
 * Opens a regular file, records its size and serves reads at given offsets. open fills the object
 * only after every check has passed, and moving it hands over descriptor and size together.
 */
#include "platform/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_io.hpp"

namespace dhv {

Result<ReadOnlyFile, IoError> ReadOnlyFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  struct stat st {};
  // Asking the descriptor rather than the path means type and size describe the very file that was
  // opened, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return err(IoError::last());
  if (!S_ISREG(st.st_mode)) return err(IoError::custom(IoErrorKind::InvalidData, "not a regular file"));
  ReadOnlyFile f;
  f.fd_ = std::move(fd);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

// The source's size drops to 0, so it claims no bytes it can no longer read.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    : fd_(std::move(o.fd_)), size_(std::exchange(o.size_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    fd_ = std::move(o.fd_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() = default;

Result<void, IoError> ReadOnlyFile::read_at(std::uint64_t offset, std::size_t length,
                                            unsigned char* out) const {
  return pread_exact(fd_.get(), out, length, offset);
}

}  // namespace dhv
