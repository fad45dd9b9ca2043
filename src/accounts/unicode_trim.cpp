/*
 * Trims by whole code points from both ends and returns a view into the caller's text, which must
 * outlive it. The front is decoded forwards; the back is found by stepping over continuation bytes
 * to a lead byte.
 */
#include "accounts/unicode_trim.hpp"

#include <cstdint>

#include "platform/utf8.hpp"

namespace dhv::accounts {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed code point that ends at `end` (exclusive), or 0.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: the lead byte lies further back
    // The code point must fill the bytes up to end exactly. In "a" followed by a stray 0xA0,
    // decoding at "a" gives length 1, not 2, so the answer is 0 and trimming stops.
    return utf8_decode_at(s, end - len, out) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  char32_t c;
  while (begin < end) {
    const std::size_t n = utf8_decode_at(text, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = decode_before(text.substr(0, end), end, c);
    if (n == 0 || !is_white_space(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace dhv::accounts
