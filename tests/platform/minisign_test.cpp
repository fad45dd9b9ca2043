// Minisign signatures: legacy and prehashed ones verified, anything tampered or malformed refused.
#include "platform/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_app.hpp"
#include "support/minisign_tool.hpp"

namespace dhv {
namespace {

using test::MinisignKey;

// The span borrows the characters, so the string behind it must stay alive until the call that
// reads it returns; the length comes from the view, so NUL bytes count as data.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces the nth line (0-based) of a minisign text.
std::string with_line(const std::string& text, int n, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (int i = 0;; ++i) {
    auto nl = text.find('\n', start);
    // On the last line nl is npos, and substr cuts the huge count off at the end of the text. A
    // text ending in a newline yields one more, empty piece, which keeps that newline in the
    // output. If n lies past the end, the text comes back unchanged.
    out += (i == n) ? line : text.substr(start, nl - start);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Line n must exist: once find returns npos, adding 1 wraps start to 0 and the count begins again
// at the top.
std::string line_of(const std::string& text, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

class Minisign : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after dir because it is built from dir's path, and members are initialised in order
  // of declaration.
  MinisignKey key{dir.path(), "a"};
  // The explicit length of 27 (14 + NUL + 0xff + 11) is needed: without it the string would end at
  // the NUL, after 14 bytes.
  const std::string data = std::string("launcher bytes\0\xff with a NUL", 27);
};

TEST_F(Minisign, VerifiesLegacyAndPrehashedInEveryKeyAndSignatureForm) {
  const std::string key_forms[] = {key.public_key_file(), key.public_key_config(),
                                   line_of(key.public_key_file(), 1)};
  for (bool legacy : {false, true}) {
    auto sig = key.sign(data, legacy, "timestamp:1 file:dhv.AppImage");
    ASSERT_EQ(minisign::parse_signature(sig).value().prehashed, !legacy);
    for (const auto& k : key_forms) {
      // The whole multi-line signature text is also passed wrapped in one more layer of base64,
      // and both forms must give the same result.
      for (const auto& s : {sig, test::base64_encode(sig)}) {
        auto r = minisign::verify(k, s, bytes(data));
        ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        // Success yields the trusted comment without its "trusted comment: " label.
        EXPECT_EQ(r.value(), "timestamp:1 file:dhv.AppImage");
      }
    }
  }
  EXPECT_TRUE(minisign::verify(key.public_key_config(), key.sign(""), bytes("")).ok());
}

TEST_F(Minisign, RejectsTamperedDataOtherKeysAndEditedComments) {
  MinisignKey other{dir.path(), "b"};
  auto b_id = minisign::key_id_hex(minisign::parse_public_key(other.public_key_file()).value().key_id);
  auto a_id = minisign::key_id_hex(minisign::parse_public_key(key.public_key_file()).value().key_id);
  // minisign writes the key id in its comment without leading zeros; ours is always 16 digits.
  const std::string prefix = "untrusted comment: minisign public key ";
  const auto comment = line_of(key.public_key_file(), 0);
  ASSERT_EQ(comment.substr(0, prefix.size()), prefix);
  EXPECT_EQ(std::stoull(comment.substr(prefix.size()), nullptr, 16), std::stoull(a_id, nullptr, 16));
  for (bool legacy : {false, true}) {
    auto sig = key.sign(data, legacy, "good");
    auto flipped = data;
    // Changes one bit, 'n' to 'o', so the length stays the same and only the content differs.
    flipped[3] ^= 1;
    // The prehashed and legacy forms are not interchangeable: flipping the algorithm byte must fail.
    auto sig_line = line_of(sig, 1);
    // The second base64 digit holds the top bits of the second algorithm byte, and 'D' and 'd'
    // differ only there. This one edit therefore leaves the key id and signature bytes as they
    // were, and the case gets past the id comparison to the signature check.
    sig_line[1] = legacy ? 'U' : 'W';  // base64 of "ED" starts "RU", of "Ed" starts "RW"
    // The exact error text shows which check refused the input: a foreign key is reported by its
    // id, and an edited trusted comment gets its own message because the data signature still
    // holds.
    struct Case {
      std::string name, pub, sig, data, error;
    } cases[] = {
        {"tampered data", key.public_key_file(), sig, flipped, "signature verification failed"},
        {"truncated data", key.public_key_file(), sig, data.substr(1), "signature verification failed"},
        {"other key", other.public_key_file(), sig, data,
         "signature key id " + a_id + " does not match public key id " + b_id},
        {"edited trusted comment", key.public_key_file(), with_line(sig, 2, "trusted comment: evil"), data,
         "trusted comment signature verification failed"},
        {"swapped algorithm", key.public_key_file(), with_line(sig, 1, sig_line), data,
         "signature verification failed"},
    };
    for (const auto& c : cases) {
      auto r = minisign::verify(c.pub, c.sig, bytes(c.data));
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << (legacy ? " (legacy)" : "");
    }
  }
}

TEST_F(Minisign, RejectsMalformedKeysAndSignatures) {
  auto sig = key.sign(data);
  // The last entry carries a genuine key line, so it is refused for its first line alone.
  for (const std::string& pub :
       {std::string(), std::string("not base64!"), test::base64_encode("garbage"),
        test::base64_encode(std::string(42, 'x')), "first line\n" + line_of(key.public_key_file(), 1)}) {
    EXPECT_FALSE(minisign::parse_public_key(pub).ok()) << pub;
  }
  // A lone signature line is refused, although a lone key line is accepted as a public key, since
  // the comment lines and the second signature belong to the format.
  for (const std::string& s : {std::string(), with_line(sig, 0, "comment"), with_line(sig, 2, "comment: x"),
                               with_line(sig, 1, "AAAA"), with_line(sig, 3, "AAAA"), line_of(sig, 1)}) {
    EXPECT_FALSE(minisign::parse_signature(s).ok()) << s;
  }
}

}  // namespace
}  // namespace dhv
