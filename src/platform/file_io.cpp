#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dhv {

Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       bool durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return err(IoError::last());
  auto fail = [fd] {
    IoError e = IoError::last();
    ::close(fd);
    return e;
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fail());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) return err(fail());
  if (::close(fd) != 0) return err(IoError::last());
  return {};
}

}  // namespace dhv
