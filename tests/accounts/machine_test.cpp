// The machine identifier: which system files it reads and refuses, how their text is normalised, and one
// stable value per process.
#include "accounts/machine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "accounts/unicode_trim.hpp"
#include "support/fake_app.hpp"

namespace dhv::accounts {
namespace {

// Follows an identifier from raw text to the final hash. The first tests check normalisation
// alone, the next hash labelled signals held in memory, and the MachineFiles tests plant system
// files under a temporary root and expect the same hashes from generate_machine_id. The remaining
// tests cover the cached process-wide value and the trimming helper.
TEST(NormalizeIdentifier, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"4C4C4544-0042-3510-8052-B4C04F4E4D32\n", "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
      {"  \t\"Serial\"\u00a0\u3000", "serial"},
      {"\"ABC\"", "abc"},
      {"\u00c9T\u00c9", "\u00c9t\u00c9"},  // only ASCII letters are lowered
      {"To Be Filled By O.E.M.\n", std::nullopt},
      {"SYSTEM SERIAL NUMBER", std::nullopt},
      {"None", std::nullopt},
      {"nonexistent none", "nonexistent none"},  // a placeholder inside a longer value is kept
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"00:00:00:00:00:00", std::nullopt},
      {"0", std::nullopt},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt},
      {"ff-ff-ff", "ff-ff-ff"},      // fewer than 8 hex digits never reject
      {"0000ffff-X", std::nullopt},  // hex-digit form 0000ffff
      {"0000fffe", "0000fffe"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_identifier(c.in), c.out) << c.in;

  // Each placeholder must be refused when it is the whole value, since many machines could share
  // it.
  for (const char* p :
       {"na", "n/a", "oem", "none", "null", "o.e.m.", "reg_sz", "invalid", "unknown", "not present",
        "unsupported", "not available", "not specified", "serial number", "default string", "not applicable",
        "to be filled by oem", "system serial number", "to be filled by o.e.m."}) {
    EXPECT_EQ(normalize_identifier(p), std::nullopt) << p;
  }
}

TEST(NormalizeIdentifier, QuotesBehindNulNeedTheSecondPass) {
  // The length is given because the text contains a NUL: five bytes of quoted text, the NUL and
  // the newline make 7. The NUL keeps the closing quote from being the last character on the first
  // pass.
  const std::string raw("\"ABC\"\0\n", 7);
  auto once = normalize_identifier(raw);
  ASSERT_TRUE(once);
  EXPECT_EQ(normalize_identifier(*once), "abc");
}

TEST(MachineId, KnownVectorsAndOrder) {
  // The expected hashes are literals, so a change to the prefix or to the hashed text fails here.
  EXPECT_EQ(kMachineIdHashPrefix.size(), 27u);
  EXPECT_EQ(hash_machine_identifier("linux.machine_id=0123456789abcdef0123456789abcdef"),
            "a315f508828863d4753d93bc8458ad2046f45f75fc44aa7e2fb3a62b2f1e223b");
  // Lines sorted by label bytes, duplicates dropped, values normalised again.
  const std::vector<MachineSignal> signals{
      {"linux.machine_id", "0123456789ABCDEF0123456789ABCDEF"},
      {"linux.dmi.product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
      {"linux.dmi.board_serial", "abc123"},
      {"linux.dmi.board_serial", "abc123"},
      {"linux.dmi.chassis_serial", "Default string"},
  };
  // Three lines remain to be hashed, in the order board_serial, product_uuid, machine_id. The
  // repeated board serial counts once and "Default string" is a placeholder, so the chassis line
  // drops out.
  EXPECT_EQ(machine_id_from_signals(signals),
            "41a671b6ee1994c48781386f06acd624508ae185e671f224ca5cf08f9344dad4");
  // With no usable signal the id is empty, not the hash of an empty text.
  EXPECT_EQ(machine_id_from_signals({}), "");
  EXPECT_EQ(machine_id_from_signals({{"linux.machine_id", "unknown"}}), "");
}

class MachineFiles : public ::testing::Test {
 protected:
  void put(const std::string& absolute, const std::string& content) {
    // Joining an absolute path would discard the temporary root and write to the real system
    // folder, so the leading slash is removed first.
    auto p = dir.path() / std::filesystem::path(absolute).relative_path();
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed before the test reads it.
    std::ofstream(p, std::ios::binary) << content;
  }
  test::TempDir dir;
};

TEST_F(MachineFiles, NothingReadableGivesEmpty) {
  EXPECT_EQ(generate_machine_id(dir.path()), "");
}

TEST_F(MachineFiles, MachineIdOnly) {
  put("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The same hash as the single-line vector above, which shows that the trailing newline is
  // trimmed.
  EXPECT_EQ(generate_machine_id(dir.path()),
            "a315f508828863d4753d93bc8458ad2046f45f75fc44aa7e2fb3a62b2f1e223b");
}

TEST_F(MachineFiles, FallbacksAndRejections) {
  put("/var/lib/dbus/machine-id", "0123456789ABCDEF0123456789ABCDEF\n");  // fallback of /etc/machine-id
  put("/sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");    // rejected: fallback not consulted
  // This value must not count. If it did, a product_serial line would join the hash and change the
  // result.
  put("/sys/devices/virtual/dmi/id/product_serial", "real-serial");
  put("/sys/class/dmi/id/board_serial", "\xff\xfe");  // not UTF-8: unreadable, so its fallback decides
  put("/sys/devices/virtual/dmi/id/board_serial", "ABC123\n");
  put("/sys/devices/virtual/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4E4D32");
  // Equals the hash of the in-memory signals: the machine id and "ABC123" are lowercased, and
  // product_uuid comes from its fallback path.
  EXPECT_EQ(generate_machine_id(dir.path()),
            "41a671b6ee1994c48781386f06acd624508ae185e671f224ca5cf08f9344dad4");
}

TEST(MachineId, ProcessWideValueIsStable) {
  const std::string& first = get_machine_id();
  // The value depends on the machine running the test, so just its form is checked: empty, or the
  // 64 hex digits of a SHA-256 hash.
  EXPECT_TRUE(first.empty() || first.size() == 64);
  // Comparing addresses shows that both calls return the same object, not equal copies.
  EXPECT_EQ(&get_machine_id(), &first);
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\u2003 x y\u00a0\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  // A byte that is not valid UTF-8 is kept, and the spaces around it still go.
  EXPECT_EQ(trim_unicode_whitespace(" \xff "), "\xff");
}

}  // namespace
}  // namespace dhv::accounts
