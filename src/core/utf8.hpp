// UTF-8 checks for texts that reach the interface or the file system (the checks themselves live in
// platform/utf8), and a path's display text.
#pragma once

#include <filesystem>
#include <string>

#include "platform/utf8.hpp"

namespace dhv::core {

using dhv::is_valid_utf8;
using dhv::utf8_lossy;

// A path as display text (lossy).
inline std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

}  // namespace dhv::core
