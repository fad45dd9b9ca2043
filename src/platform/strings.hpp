// Small text helpers shared by the parsers of paths, PATH lists and versions.
#pragma once

#include <string_view>
#include <vector>

namespace dhv {

// Every piece between separators, empty ones included ("a::b" -> "a", "", "b").
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace dhv
