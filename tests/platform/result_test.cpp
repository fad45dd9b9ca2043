// The result type, and how texts and paths are quoted in log lines.
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/log.hpp"

namespace dhv {
namespace {

Result<int, std::string> half(int x) {
  if (x % 2) return err(std::string("odd"));
  return x / 2;
}

TEST(Result, ValueAndError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(7), 7);
  Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  Result<void, std::string> e = err(std::string("bad"));
  EXPECT_EQ(e.error(), "bad");
}

TEST(Log, QuotedFormOfTextsAndPaths) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"/home/p/.local/share", R"("/home/p/.local/share")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\0"s, R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"c1 \xc2\x80 \xc2\x9f", R"("c1 \u{80} \u{9f}")"},  // U+0080 and U+009F are controls too
      {"\xc2\xa0 nbsp stays", "\"\xc2\xa0 nbsp stays\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \xFF byte")"},
      {"latin1 caf\xe9", R"("latin1 caf\xE9")"},
      {"cut \xe2\x82", R"("cut \xE2\x82")"},  // a sequence cut short: each byte on its own
      {"\xe2\x82\x41", R"("\xE2\x82A")"},     // the next valid character is kept
      {"\xc0\xaf overlong", R"("\xC0\xAF overlong")"},
      {"\xed\xa0\x80 surrogate", R"("\xED\xA0\x80 surrogate")"},
      {"\x80 lone continuation", R"("\x80 lone continuation")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(log::quoted(text), expected) << text;
}

}  // namespace
}  // namespace dhv
