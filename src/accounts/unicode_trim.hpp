// Unicode white-space trimming for the account code (aliases, device ids, machine identifiers).
#pragma once

#include <string_view>

namespace dhv::accounts {

// Removes characters with the Unicode White_Space property from both ends; bytes that do not decode as UTF-8
// stop the trimming at that end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace dhv::accounts
