// Semantic versions (major.minor.patch, optional pre-release and build metadata): parse, print, order by
// precedence, and tell whether two versions differ at all, which is what decides a launcher update.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace dhv {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty for a release
  std::vector<std::string> build;  // dot-separated build metadata identifiers

  // Strict SemVer 2.0.0 text: no leading "v", no blanks, no leading zeros in numeric identifiers.
  static Result<SemVer, std::string> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: build metadata is ignored (hence weak), a pre-release sorts before its release.
  std::weak_ordering operator<=>(const SemVer& other) const;
  // Field-wise identity, build metadata included (unlike the ordering).
  bool operator==(const SemVer& other) const = default;
};

// True when the offered version differs from the running one in major, minor, patch, pre-release or build
// metadata. An older offered version counts too, so the feed can roll a bad release back.
bool version_differs(const SemVer& running, const SemVer& offered);

}  // namespace dhv
