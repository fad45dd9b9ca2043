#include "platform/fd.hpp"

#include <fcntl.h>

#include <string_view>

namespace dhv {

std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  // The stream takes the descriptor it is given: a second one leaves `dir` to its owner. Close-on-exec, so
  // that a program started meanwhile on another thread does not inherit it.
  UniqueFd listing(dir >= 0 ? ::fcntl(dir, F_DUPFD_CLOEXEC, 0) : -1);
  if (!listing) return names;
  UniqueDir stream(::fdopendir(listing.get()));
  if (!stream) return names;
  (void)listing.release();  // closedir closes it now
  // The copy shares the read position with `dir`: start over from the first entry.
  ::rewinddir(stream.get());
  while (const dirent* e = ::readdir(stream.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace dhv
