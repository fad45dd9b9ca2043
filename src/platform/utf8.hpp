// UTF-8 checks for texts that reach the interface, the log or the file system: paths are byte strings, the
// interface's texts are not, so every crossing either checks, replaces or escapes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dhv {

// Length of the well-formed UTF-8 sequence that starts at byte `i` of `s`, or 0 when it is ill-formed.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i);
// The same length, and the sequence's code point in `cp` when it is well-formed.
std::size_t utf8_decode_at(std::string_view s, std::size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// Index of the first byte that does not start a well-formed sequence; none when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// Each maximal invalid subsequence becomes one U+FFFD, as the interface's text would show it.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller keeps surrogates out).
void append_utf8(std::string& out, char32_t cp);

// A path as display text (lossy).
inline std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

}  // namespace dhv
