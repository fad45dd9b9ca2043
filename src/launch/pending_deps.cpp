// Temporary until the directory and download modules land.
#include <stdlib.h>

#include "launch/runtime.hpp"

namespace dhv::launch {
std::filesystem::path managed_umu_dir() {
  const char* x = getenv("XDG_DATA_HOME");
  return std::filesystem::path(x ? x : "/tmp") / "dhv" / "runtime" / "umu";
}
ArchiveFetcher default_archive_fetcher() {
  return [](const std::string&) -> Result<std::string, core::PatchError> {
    return err(core::PatchError::other("no downloader"));
  };
}
}  // namespace dhv::launch
