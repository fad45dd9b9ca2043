// Decoding fetched text by its charset label, as a browser would.
#include "shell/text_decode.hpp"

#include <gtest/gtest.h>

namespace dhv::shell {
namespace {

// A label is looked for only in the parameters after the first semicolon, so a bare
// "charset=utf-8" yields none. The parameter name matches in either case, while the value keeps
// its own case and loses its quotes.
TEST(TextDecode, CharsetLabelFromContentType) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/xml; charset=ISO-8859-1", "ISO-8859-1"},
      {"application/rss+xml;charset=\"utf-8\"", "utf-8"},
      {"text/html; foo=bar; CHARSET=windows-1251", "windows-1251"},
      {"text/plain", std::nullopt},
      {"", std::nullopt},
      {"charset=utf-8", std::nullopt},
      {"text/plain; charset=\xc3\xa9", std::nullopt},  // not visible ASCII
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(charset_from_content_type(value), expected) << value;
}

// A byte order mark beats the label: EF BB BF followed by "hi" is read as UTF-8 despite
// windows-1252. With no mark, a missing or unknown label means UTF-8. Malformed input becomes
// U+FFFD: the cut-off E2 82 gives one, but F0 80 80 gives three, since 80 cannot follow F0.
TEST(TextDecode, BodiesDecodeByTheEncodingStandard) {
  struct Case {
    // Built with an explicit length where the bytes hold NULs, as in the UTF-16 cases, because a
    // plain literal would end at the first one.
    std::string bytes;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xe9", "text/xml; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"\x80\x81", "text/plain; charset=latin1", "\xe2\x82\xac\xc2\x81"},  // windows-1252, not ISO-8859-1
      {"caf\xc3\xa9", std::nullopt, "caf\xc3\xa9"},
      {"caf\xc3\xa9", "text/plain", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "text/plain; charset=no-such-thing", "caf\xc3\xa9"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=windows-1252", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=utf-8", "hi"},
      {"a\xff"
       "b",
       std::nullopt,
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", std::nullopt, "\xef\xbf\xbd"},
      {"\xf0\x80\x80", std::nullopt, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xcf\xf0\xe8", "text/html; charset=windows-1251", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"", "text/plain; charset=utf-16le", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.bytes, c.content_type), c.expected) << c.bytes;
}

// Several labels share one encoding, and the answer is its standard name, not the label's
// spelling; an unknown label gives nullopt.
TEST(TextDecode, LabelsResolveIgnoringCaseAndWhiteSpace) {
  EXPECT_EQ(encoding_for_label(" ISO-8859-1\t"), "windows-1252");
  EXPECT_EQ(encoding_for_label("UTF8"), "UTF-8");
  EXPECT_EQ(encoding_for_label("sjis"), "Shift_JIS");
  EXPECT_EQ(encoding_for_label("unicode-2-0"), std::nullopt);
}

}  // namespace
}  // namespace dhv::shell
