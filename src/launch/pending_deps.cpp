// Temporary until the download module lands.
#include "launch/runtime.hpp"

namespace dhv::launch {
ArchiveFetcher default_archive_fetcher() {
  return [](const std::string&) -> Result<std::string, core::PatchError> {
    return err(core::PatchError::other("no downloader"));
  };
}
}  // namespace dhv::launch
