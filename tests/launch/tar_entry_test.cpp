// The one-member tar reader: members found among others, size fields, and truncated archives refused.
#include "launch/tar_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dhv::launch {
namespace {

// One 512-byte header with the given name and raw 12-byte size field; nothing else is filled in, as the
// reader looks at nothing else.
std::string header(const std::string& name, const std::string& size_field) {
  // Starts as zero bytes, so a name under 100 bytes is followed by NULs that end it. Each replace
  // below swaps as many bytes as it puts in, so the block stays 512 long.
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(124, std::min<std::size_t>(size_field.size(), 12), size_field.substr(0, 12));
  return h;
}

std::string octal_size(std::size_t n) {
  char buf[13];
  // Eleven zero-padded octal digits, and the NUL added below makes twelve bytes, the full width of
  // the field: 700 becomes "00000001274".
  std::snprintf(buf, sizeof buf, "%011zo", n);
  return std::string(buf) + '\0';
}

// A header, its data and the padding to the next block.
std::string entry(const std::string& name, const std::string& data) {
  std::string e = header(name, octal_size(data.size())) + data;
  // Rounds up to whole blocks: 512 + 700 = 1212 becomes 1536, while an entry without data stays at
  // 512.
  e.resize((e.size() + 511) / 512 * 512, '\0');
  return e;
}

// Two zero blocks, the usual end of a tar archive.
const std::string kEnd(1024, '\0');

// The 700 bytes of README take two blocks, so the reader must skip 1024 bytes, not 700, to land on
// the next header.
TEST(TarEntry, FindsMemberAmongOthers) {
  std::string archive = entry("umu/", "") + entry("umu/README", std::string(700, 'r')) +
                        entry("umu/umu-run", "#!/bin/sh\necho hi\n") + kEnd;
  auto got = extract_tar_entry(archive, "umu/umu-run");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "#!/bin/sh\necho hi\n");
}

TEST(TarEntry, SizeFieldParsing) {
  // 00000001750 with a trailing space and NUL is octal 1750 = 1000 bytes.
  std::string data(1000, 'x');
  std::string archive =
      header("umu/umu-run", std::string("00000001750 ") + '\0') + data + std::string(24, '\0');
  auto got = extract_tar_entry(archive, "umu/umu-run");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 1000u);

  // Blanks and NULs around the number are dropped, so a field of nothing else is reported as "".
  // An 8 is no octal digit, and a sign is no number by itself.
  struct Case {
    std::string field;
    std::string error;
  } cases[] = {
      {std::string("    ") + '\0' + "  " + '\0',
       "Malformed tar header (size \"\"): cannot parse integer from empty string"},
      {"00000000008", "Malformed tar header (size \"00000000008\"): invalid digit found in string"},
      {"+", "Malformed tar header (size \"+\"): invalid digit found in string"},
      {"-1", "Malformed tar header (size \"-1\"): invalid digit found in string"},
  };
  for (auto& c : cases) {
    // The bad size belongs to "other", not to the wanted member, and still fails the call: without
    // it the next header cannot be found.
    auto r = extract_tar_entry(header("other", c.field) + kEnd, "umu/umu-run");
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(r.error(), c.error);
  }
  // A leading '+' is accepted.
  auto plus = extract_tar_entry(header("umu/umu-run", "+3") + "abc" + kEnd, "umu/umu-run");
  ASSERT_TRUE(plus.ok()) << plus.error();
  EXPECT_EQ(*plus, "abc");
}

TEST(TarEntry, TruncatedAndShortArchives) {
  const std::string past_end = "Malformed tar: entry extends past end of archive";
  const std::string not_found = "'umu/umu-run' not found in downloaded archive";
  // The errors differ by what is missing. Data cut short (599 of 600 bytes) is past_end, but an
  // entry with all 10 data bytes and no padding just ends the search. A leading NUL in the name
  // ends it too, even with a good entry behind.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"shorter than a block", std::string(511, 'a'), not_found},
      {"empty", "", not_found},
      {"first name starts with NUL", header("", octal_size(0)) + entry("umu/umu-run", "x"), not_found},
      {"other entry runs past the end", header("umu/README", octal_size(2000)) + std::string(100, 'x'),
       past_end},
      {"wanted entry runs past the end", header("umu/umu-run", octal_size(600)) + std::string(599, 'x'),
       past_end},
      {"padding of another entry runs past the end",
       header("umu/README", octal_size(10)) + std::string(10, 'x'), not_found},
      {"no such member", entry("umu/other", "x") + kEnd, not_found},
  };
  for (auto& c : cases) {
    auto r = extract_tar_entry(c.archive, "umu/umu-run");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(TarEntry, NameFieldUsesAllHundredBytesWithoutNul) {
  // A name of exactly 100 bytes leaves no room for a NUL in the field, so the field's width has to
  // end it.
  std::string long_name(100, 'n');
  auto r = extract_tar_entry(entry(long_name, "data") + kEnd, long_name);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "data");
}

}  // namespace
}  // namespace dhv::launch
