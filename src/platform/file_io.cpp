#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"

namespace dhv {

Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       bool durable) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return err(IoError::last());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (durable && ::fsync(fd.get()) != 0) return err(IoError::last());
  if (fd.close() != 0) return err(IoError::last());
  return {};
}

}  // namespace dhv
