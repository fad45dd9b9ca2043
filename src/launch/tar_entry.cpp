#include "launch/tar_entry.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/utf8.hpp"

namespace dhv::launch {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameOffset = 0, kNameLength = 100;
constexpr std::size_t kSizeOffset = 124, kSizeLength = 12;

// Parses an unsigned octal number the strict way: one optional leading '+', then digits 0-7 only. The error
// texts are the ones the player sees inside the malformed-header message.
Result<std::uint64_t, std::string> parse_octal(std::string_view text) {
  if (text.empty()) return err(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return err(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '7') return err(std::string("invalid digit found in string"));
    if (value > (UINT64_MAX >> 3)) overflow = true;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  if (overflow) return err(std::string("number too large to fit in target type"));
  return value;
}

// Header fields are padded with NUL bytes and spaces.
constexpr std::string_view kFieldPad("\0 ", 2);

}  // namespace

Result<std::string, std::string> extract_tar_entry(std::string_view archive, std::string_view member) {
  std::size_t offset = 0;
  while (archive.size() >= kBlock && offset <= archive.size() - kBlock) {
    std::string_view header = archive.substr(offset, kBlock);
    if (header[0] == '\0') break;  // end-of-archive block

    std::string_view raw_name = header.substr(kNameOffset, kNameLength);
    raw_name = raw_name.substr(0, raw_name.find('\0'));
    std::string name = utf8_lossy(raw_name);

    std::string size_text = std::string(trim(utf8_lossy(header.substr(kSizeOffset, kSizeLength)), kFieldPad));
    auto size = parse_octal(size_text);
    if (!size)
      return err(fmt::format("Malformed tar header (size {}): {}", log::quoted(size_text), size.error()));

    std::size_t data_start = offset + kBlock;
    if (*size > archive.size() - data_start)
      return err(std::string("Malformed tar: entry extends past end of archive"));
    if (name == member) return std::string(archive.substr(data_start, static_cast<std::size_t>(*size)));

    // The size fits inside the archive, so rounding it up cannot overflow.
    std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > archive.size() - data_start) break;  // its padding runs past the end: nothing can follow
    offset = data_start + static_cast<std::size_t>(padded);
  }
  return err(fmt::format("'{}' not found in downloaded archive", member));
}

}  // namespace dhv::launch
