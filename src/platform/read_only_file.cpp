#include "platform/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dhv {

Result<ReadOnlyFile, IoError> ReadOnlyFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(IoError::last());
  if (!S_ISREG(st.st_mode)) return err(IoError::custom(IoErrorKind::InvalidData, "not a regular file"));
  ReadOnlyFile f;
  f.fd_ = std::move(fd);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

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
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_.get(), out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    if (n == 0) return err(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace dhv
