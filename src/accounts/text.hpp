// Small text helpers of the account code: Unicode white-space trimming and a strict UTF-8 check.
#pragma once

#include <string_view>

namespace dhv::accounts {

// Removes characters with the Unicode White_Space property from both ends; bytes that do not decode as UTF-8
// stop the trimming at that end.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace dhv::accounts
