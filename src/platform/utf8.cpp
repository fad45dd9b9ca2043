/*
 * Checks, decodes, repairs and writes UTF-8. The reading functions all rest on one scanner, which
 * measures the sequence at an offset and also tells how far to move on when it is ill-formed.
 * Offsets passed in must lie inside the text, because the lead byte is read without a bounds
 * check.
 */
#include "platform/utf8.hpp"

namespace dhv {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; `consumed` is then the length of its
// maximal subpart (at least 1), which is what one replacement character stands for.
size_t sequence_at(std::string_view s, size_t i, size_t& consumed) {
  auto c = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t need = 0;
  // Only the second byte has a narrower range, set by the lead: after E0 or F0 it rules out
  // overlong forms, after ED surrogates, after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    need = 2;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else {
    return 0;
  }
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  // For E2 82 41 the scan stops at 41 with k = 2, so the result is 0 and the next scan starts at
  // 41. A sequence cut off by the end of the text fails the same way.
  consumed = k;
  return k == need + 1 ? k : 0;
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  size_t consumed = 0;
  return sequence_at(s, i, consumed);
}

std::size_t utf8_decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const size_t n = utf8_sequence_at(s, i);
  if (n == 0) return 0;
  // The lead byte keeps 7, 5, 4 or 3 bits for a sequence of 1 to 4 bytes; each continuation byte adds 6.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // E2 82 AC gives 2, then 0x82, then 0x20AC. On ill-formed input cp is left untouched.
  cp = static_cast<unsigned char>(s[i]) & kLeadBits[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_valid_utf8(std::string_view s) {
  size_t consumed = 0;
  for (size_t i = 0; i < s.size(); i += consumed) {
    if (sequence_at(s, i, consumed) == 0) return false;
  }
  return true;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_at(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t consumed = 0;
  for (size_t i = 0; i < s.size(); i += consumed) {
    if (sequence_at(s, i, consumed) == 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, consumed);
    }
  }
  return out;
}

// The size of cp alone picks the length, so it must be a Unicode scalar value: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace dhv
