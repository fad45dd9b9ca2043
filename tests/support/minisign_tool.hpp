// Test keys and signatures made by Debian's minisign program: a password-less key pair in a directory, and
// signatures in the legacy ("Ed") or prehashed ("ED") form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dhv::test {

class MinisignKey {
 public:
  // Generates a fresh key pair in `dir` (files "<name>.pub" and "<name>.key").
  MinisignKey(const std::filesystem::path& dir, const std::string& name = "update");

  const std::string& public_key_file() const { return pub_file_; }  // the two-line .pub text
  std::string public_key_config() const;                            // that text as one line of base64
  // The .minisig text for `data`; an empty trusted comment lets minisign write its default one.
  std::string sign(std::string_view data, bool legacy = false, const std::string& trusted_comment = "") const;

 private:
  std::filesystem::path dir_, pub_path_, key_path_;
  std::string pub_file_;
};

std::string base64_encode(std::string_view data);

}  // namespace dhv::test
