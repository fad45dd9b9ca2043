// The shared text helpers: UTF-8 positions and decoding, trimming, and the environment read as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/env.hpp"
#include "platform/strings.hpp"
#include "platform/utf8.hpp"
#include "support/fake_app.hpp"

namespace dhv {
namespace {

using namespace std::literals;

TEST(Utf8, FirstInvalidByteAndDecodedCodePoints) {
  struct Case {
    std::string text;
    std::optional<std::size_t> first_invalid;
    char32_t first_code_point;  // of the sequence at 0, when that one is well-formed
  };
  const Case cases[] = {
      {"plain", std::nullopt, U'p'},
      {"\xc3\xa9t\xc3\xa9", std::nullopt, U'\u00e9'},
      {"\xe2\x82\xac", std::nullopt, U'\u20ac'},
      {"\xf0\x9f\x98\x80!", std::nullopt, U'\U0001F600'},
      {"\xf4\x8f\xbf\xbf", std::nullopt, U'\U0010FFFF'},
      {"ab\xc0\x80", 2, U'a'},        // overlong NUL
      {"a\xe0\x80\xaf", 1, U'a'},     // overlong three-byte form
      {"\xed\xa0\x80", 0, 0},         // surrogate
      {"\xf4\x90\x80\x80", 0, 0},     // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},     // no such lead byte
      {"ok\xe2\x82", 2, U'o'},        // cut short
      {"\x80", 0, 0},                 // lone continuation byte
      {"a\0b"s, std::nullopt, U'a'},  // NUL is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), !c.first_invalid) << testing::PrintToString(c.text);
    char32_t cp = 0;
    const std::size_t n = utf8_decode_at(c.text, 0, cp);
    EXPECT_EQ(n, utf8_sequence_at(c.text, 0)) << testing::PrintToString(c.text);
    if (n != 0) {
      EXPECT_EQ(cp, c.first_code_point) << testing::PrintToString(c.text);
    }
  }
}

TEST(Strings, TrimRemovesTheGivenCharactersAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view want;
  };
  const Case cases[] = {
      {" \tContent-Length: 5\r\n", kAsciiSpace, "Content-Length: 5"},
      {"a b", kAsciiSpace, "a b"},
      {"\r\n \t", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\f x \f", kAsciiSpace, "\f x \f"},  // a form feed is not one of them
      {"\0 123 \0"sv, "\0 "sv, "123"},
      {"\"\"id\"", "\"", "id"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.chars), c.want) << testing::PrintToString(c.text);
  EXPECT_EQ(trim("  both  "), "both");
}

TEST(Env, TextIsNoneWhenUnsetOrNotUtf8) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"/home/p\xc3\xa9", "/home/p\xc3\xa9"},
      {"/home/\xc0\x80", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    test::ScopedEnv env("DHV_TEXT_HELPERS_TEST", value);
    EXPECT_EQ(env_text("DHV_TEXT_HELPERS_TEST"), want) << value.value_or("<unset>");
  }
}

// umu-run resolves a relative prefix from the game folder, the launcher from its own working directory: made
// absolute once at start, both name the same folder.
TEST(Env, RelativePathsAreMadeAbsoluteOnce) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},      {"", ""}, {"/abs/pfx", "/abs/pfx"}, {"pfx", cwd + "/pfx"},
      {"../up/pfx", cwd + "/../up/pfx"},
  };
  for (const auto& [value, want] : cases) {
    test::ScopedEnv env("DHV_TEXT_HELPERS_TEST", value);
    make_env_path_absolute("DHV_TEXT_HELPERS_TEST");
    EXPECT_EQ(env_text("DHV_TEXT_HELPERS_TEST"), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace dhv
