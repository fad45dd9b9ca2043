// Small text helpers shared by the parsers of paths, PATH lists, versions, headers and key files.
#pragma once

#include <string>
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

// White space as the line-based formats read here mean it: space, tab, carriage return and line feed.
inline constexpr std::string_view kAsciiSpace = " \t\r\n";

// The text without any of `chars` at either end.
inline std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// The text with A-Z turned into a-z: how names that compare without case (header names, schemes, hosts) are
// kept.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace dhv
