#include "core/preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace dhv::core {
namespace {

// Creates or truncates `path` and writes all of `data`; the I/O error on failure.
Result<void, IoError> write_file(const std::filesystem::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return err(IoError::last());
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void, PatchError> write_probe(const std::filesystem::path& dir) {
  auto probe = dir / kWriteProbeName;
  if (auto w = write_file(probe, "probe"); !w) return err(from_io(probe, IoOperation::WriteTo, w.error()));
  if (::unlink(probe.c_str()) != 0) {
    log::warn(log::kPreflight, "Write probe succeeded but cleanup failed at {}: {}", path_text(probe),
              IoError::last().to_string());
  }
  return {};
}

}  // namespace dhv::core
