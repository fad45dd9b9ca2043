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

TEST(Log, QuotedEscapesControlBytes) {
  EXPECT_EQ(log::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(log::quoted(std::string("\x01", 1)), "\"\\u{1}\"");
}

}  // namespace
}  // namespace dhv
