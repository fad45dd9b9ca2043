// Semantic versions: parsing, printing, precedence and what makes two of them differ.
#include "platform/semver.hpp"

#include <gtest/gtest.h>

namespace dhv {
namespace {

// EXPECT is used because ASSERT can't return from a function that yields a value. A text that
// fails to parse marks the test as failed and gives a default SemVer, so value() is not called on
// an error.
SemVer v(const char* text) {
  auto r = SemVer::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : SemVer{};
}

TEST(SemVer, ParsesAndPrintsValidVersions) {
  // The last entry is 2^64 - 1, the largest number a 64-bit field holds. Leading zeros, as in
  // "build.007", are legal in build metadata.
  for (const char* text :
       {"0.27.3", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0+20130313144700",
        "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD", "1.0.0-rc-1+build.007",
        "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  auto p = v("2.10.30-rc.2+linux.64");
  EXPECT_EQ(p.major, 2u);
  EXPECT_EQ(p.minor, 10u);
  EXPECT_EQ(p.patch, 30u);
  // Identifiers are split at the dots and kept as text, so the numeric "2" is still a string here.
  EXPECT_EQ(p.pre, (std::vector<std::string>{"rc", "2"}));
  EXPECT_EQ(p.build, (std::vector<std::string>{"linux", "64"}));
}

TEST(SemVer, RejectsMalformedVersions) {
  // "1.2.3-01" fails because numeric pre-release identifiers may not have leading zeros.
  // 18446744073709551616 is 2^64, one too many, and must be refused rather than wrap round to 0.
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "v1.2.3",
                           " 1.2.3",
                           "1.2.3 ",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-01",
                           "1.2.3-a..b",
                           "1.2.3+a..b",
                           "1.2.3-a$",
                           "-1.2.3",
                           "1.2.x",
                           "18446744073709551616.0.0",
                           "1.2.3-beta+"}) {
    EXPECT_FALSE(SemVer::parse(text).ok()) << text;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next (the SemVer 2.0.0 examples plus numeric and release cases).
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Compares neighbours only, 11 pairs from 12 entries. Pairs such as beta.2 before beta.11 and
  // 1.1.0 before 1.10.0 would fail if numbers were compared as text.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i])) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_TRUE(std::is_eq(v("1.0.0+a") <=> v("1.0.0+b")));  // build metadata has no precedence
}

// The question here is whether two versions are different, not which is newer, so an older offer
// such as 0.27.2 counts. "+b1" and "+b2" have equal precedence yet must differ, so the ordering
// alone can't answer it.
TEST(SemVer, DiffersInAnyFieldIncludingBuildAndOlder) {
  struct Case {
    const char* running;
    const char* offered;
    bool differs;
  } cases[] = {
      {"0.27.3", "0.27.3", false},
      {"0.27.3", "0.27.4", true},
      {"0.27.3", "0.27.2", true},
      {"0.27.3", "1.27.3", true},
      {"0.27.3", "0.28.3", true},
      {"0.27.3", "0.27.3-rc.1", true},
      {"0.27.3", "0.27.3+b1", true},
      {"0.27.3+b1", "0.27.3+b2", true},
      {"0.27.3-rc.1", "0.27.3-rc.1", false},
      {"0.27.3+b1", "0.27.3+b1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_differs(v(c.running), v(c.offered)), c.differs) << c.offered;
}

}  // namespace
}  // namespace dhv
