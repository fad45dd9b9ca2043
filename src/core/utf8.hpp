// UTF-8 checks for texts that reach the interface or the file system: paths are byte strings, the interface's
// texts are not, so every crossing either checks or replaces.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dhv::core {

bool is_valid_utf8(std::string_view s);

// Each maximal invalid subsequence becomes one U+FFFD, as the interface's text would show it.
std::string utf8_lossy(std::string_view s);

// A path as display text (lossy).
inline std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

}  // namespace dhv::core
