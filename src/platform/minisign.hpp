// Verification of minisign signatures with libsodium: the public key and signature texts in minisign's
// formats, Ed25519 over the bytes ("Ed") or over their BLAKE2b-512 ("ED", prehashed), and the global
// signature that binds the trusted comment to the signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dhv::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the little-endian number.
std::string key_id_hex(const KeyId& id);

// Accepts the bare base64 key line, the whole key file (untrusted comment line, then the key line), or that
// file as one line of base64 (the form of the launcher's configuration).
Result<PublicKey, std::string> parse_public_key(std::string_view text);

// Accepts the four-line .minisig text or that text as one line of base64.
Result<Signature, std::string> parse_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over the trusted comment. Answers the
// trusted comment on success.
Result<std::string, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data);

// parse_public_key + parse_signature + verify.
Result<std::string, std::string> verify(std::string_view public_key, std::string_view signature,
                                        std::span<const std::uint8_t> data);

}  // namespace dhv::minisign
