// JSON documents nested too deep are refused.
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dhv {
namespace {

std::string nested(int depth, char open, char close, std::string inner = "1") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonDepth, RefusesDocumentsNestedBeyondTheBound) {
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {nested(MAX_JSON_DEPTH, '[', ']'), false},
      {nested(MAX_JSON_DEPTH + 1, '[', ']'), true},
      {nested(100000, '[', ']'), true},
      // Brackets inside strings do not count, escaped quotes do not end the string.
      {"[\"" + std::string(100000, '[') + "\\\"{{{\"]", false},
      {"{\"a\":" + nested(MAX_JSON_DEPTH, '[', ']') + "}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nests_deeper_than(c.text), c.refused) << c.text.substr(0, 40);
    auto parsed = parse_json(c.text);
    if (c.refused) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), json_depth_error());
    } else {
      EXPECT_TRUE(parsed.ok()) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace dhv
