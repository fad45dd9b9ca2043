#include "core/preflight.hpp"

#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace dhv::core {

Result<void, PatchError> write_probe(const std::filesystem::path& dir) {
  auto probe = dir / kWriteProbeName;
  // Through the private-file helper: a link or FIFO planted at the name is replaced, never written through.
  if (auto w = write_private_file(probe, "probe"); !w)
    return err(from_io(probe, IoOperation::WriteTo, w.error()));
  if (::unlink(probe.c_str()) != 0) {
    log::warn(log::kPreflight, "Write probe succeeded but cleanup failed at {}: {}", path_text(probe),
              IoError::last().to_string());
  }
  return {};
}

}  // namespace dhv::core
