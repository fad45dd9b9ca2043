/*
 * Parses minisign key and signature texts and checks data against them. The text form of verify
 * runs parse_public_key, then parse_signature, then the struct form, and the first error ends it.
 * Both parsers first try to unwrap a whole file packed into one base64 line and call themselves on
 * the result, then split the text into lines and cut the decoded bytes at fixed offsets. The
 * struct form checks the data signature before the global one, and hands out the trusted comment
 * only when both hold.
 */
#include "platform/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/strings.hpp"

namespace dhv::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The result is kept for the life of the process, so a failed initialisation is not tried again.
  static const int rc = sodium_init();  // idempotent and thread-safe; 1 means already initialised
  return rc >= 0;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters give at most three bytes, so a 56-character key line needs 42 of the 45 bytes
  // reserved. The extra 3 cover rounding and keep the buffer non-empty for empty text.
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium can succeed after stopping at a foreign character.
  // Comparing end with the end of the text makes trailing junk a failure.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into `text`, which must outlive them. "a\r\nb\n\n" gives "a" and "b": one
// carriage return is cut from each line and blank lines at the end are dropped. Blank lines in
// between stay and count towards the totals the parsers test.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// A single line of base64 that decodes to a minisign file text (the configuration's and the feed's form).
std::optional<std::string> unwrap_base64_file(std::string_view text) {
  text = trim(text);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  std::string file(bytes->begin(), bytes->end());
  // A bare key line is valid base64 too. Its bytes do not begin with the comment prefix, so it is
  // turned down here and the parser goes on with the text as given.
  if (file.rfind(kUntrusted, 0) != 0) return std::nullopt;
  return file;
}

Result<PublicKey, std::string> decode_key_line(std::string_view line) {
  auto bytes = base64_decode(trim(line));
  // 2 algorithm bytes, 8 key id bytes and 32 key bytes make 42, hence the offsets 2 and 10 below.
  if (!bytes || bytes->size() != 42) return err(std::string("invalid public key: not a minisign key line"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return err(std::string("invalid public key: unsupported signature algorithm"));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  std::string out;
  // Walking backwards puts the most significant byte first: the bytes 01 02 03 04 05 06 07 08
  // print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  // This recurses once at most: the unwrapped text starts with the comment prefix, whose spaces
  // and colon are not base64. The key bytes are copied out, so `file` may end with this statement.
  if (auto file = unwrap_base64_file(text)) return parse_public_key(*file);
  auto lines = lines_of(text);
  if (lines.empty()) return err(std::string("invalid public key: empty"));
  if (lines.size() == 1) return decode_key_line(lines[0]);
  if (lines.size() != 2 || lines[0].rfind(kUntrusted, 0) != 0)
    return err(std::string("invalid public key: expected an untrusted comment line and a key line"));
  return decode_key_line(lines[1]);
}

Result<Signature, std::string> parse_signature(std::string_view text) {
  if (auto file = unwrap_base64_file(text)) return parse_signature(*file);
  auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return err(std::string("invalid signature: expected the four lines of a minisign signature"));
  auto sig = base64_decode(trim(lines[1]));
  // 2 algorithm bytes, 8 key id bytes and 64 signature bytes make 74.
  if (!sig || sig->size() != 74) return err(std::string("invalid signature: malformed signature line"));
  Signature out;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
    return err(std::string("invalid signature: unsupported signature algorithm"));
  out.prehashed = (*sig)[1] == 'D';
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The comment is not trimmed, because the global signature covers its exact bytes and a lost
  // space would make verification fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64)
    return err(std::string("invalid signature: malformed global signature"));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<std::string, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return err(std::string("libsodium could not be initialised"));
  // Comparing the ids first lets a signature from another key be reported as such, not as a
  // general failure.
  if (sig.key_id != key.key_id)
    return err(fmt::format("signature key id {} does not match public key id {}", key_id_hex(sig.key_id),
                           key_id_hex(key.key_id)));
  int rc;
  if (sig.prehashed) {
    // The full 64 bytes are required: BLAKE2b takes the output length into the hash, so a shorter
    // digest would be a different value, not a prefix.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return err(std::string("signature verification failed"));
  // The signed message is the 64 raw signature bytes followed directly by the comment, so a
  // 10-byte comment makes 74 bytes. This ties the comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return err(std::string("trusted comment signature verification failed"));
  return sig.trusted_comment;
}

Result<std::string, std::string> verify(std::string_view public_key, std::string_view signature,
                                        std::span<const std::uint8_t> data) {
  auto key = parse_public_key(public_key);
  if (!key) return err(std::move(key).error());
  auto sig = parse_signature(signature);
  if (!sig) return err(std::move(sig).error());
  return verify(key.value(), sig.value(), data);
}

}  // namespace dhv::minisign
