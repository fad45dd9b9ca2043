/*
 * Turns the identifiers Linux exposes in a few files into one stable hash. Each file's text is
 * cleaned by normalize_identifier, which also rejects filler values; the survivors are sorted,
 * joined into lines and hashed, and get_machine_id keeps the result for the life of the process.
 * The same usable identifiers must give the same bytes on each run, so a change to the labels, the
 * cleaning rules or the line format changes the resulting ids.
 */
#include "accounts/machine.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include "accounts/unicode_trim.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/strings.hpp"
#include "platform/utf8.hpp"

namespace dhv::accounts {
namespace {

struct SignalFile {
  std::string_view label;
  std::string_view file;
  std::string_view fallback;
};

// The order of the rows does not affect the id, because the signals are sorted before hashing. The
// labels do, as they are part of the hashed text.
constexpr std::array<SignalFile, 5> kSignalTable{{
    {"linux.dmi.product_uuid", "/sys/class/dmi/id/product_uuid", "/sys/devices/virtual/dmi/id/product_uuid"},
    {"linux.dmi.product_serial", "/sys/class/dmi/id/product_serial",
     "/sys/devices/virtual/dmi/id/product_serial"},
    {"linux.dmi.board_serial", "/sys/class/dmi/id/board_serial", "/sys/devices/virtual/dmi/id/board_serial"},
    {"linux.dmi.chassis_serial", "/sys/class/dmi/id/chassis_serial",
     "/sys/devices/virtual/dmi/id/chassis_serial"},
    {"linux.machine_id", "/etc/machine-id", "/var/lib/dbus/machine-id"},
}};

// Compared with the whole cleaned value, so entries must be in lower case and without outer white
// space or quotes.
constexpr std::array<std::string_view, 19> kPlaceholders{
    "na",
    "n/a",
    "oem",
    "none",
    "null",
    "o.e.m.",
    "reg_sz",
    "invalid",
    "unknown",
    "not present",
    "unsupported",
    "not available",
    "not specified",
    "serial number",
    "default string",
    "not applicable",
    "to be filled by oem",
    "system serial number",
    "to be filled by o.e.m.",
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The whole file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_identifier_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    auto n = read_some(fd.get(), buf, sizeof buf);
    // A read error drops what was read so far, so a truncated identifier is not hashed as if it
    // were whole.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    content.append(buf, *n);
  }
  if (!is_valid_utf8(content)) return std::nullopt;
  return content;
}

// Joining an absolute path would discard root, hence relative_path: root "/tmp/t" with
// "/etc/machine-id" gives "/tmp/t/etc/machine-id".
std::filesystem::path under_root(const std::filesystem::path& root, std::string_view absolute) {
  return root / std::filesystem::path(absolute).relative_path();
}

}  // namespace

std::optional<std::string> normalize_identifier(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  s = trim(s, "\"");
  // The length is given because a plain "\0" literal would convert to an empty view.
  s = trim(s, std::string_view("\0", 1));
  s = trim_unicode_whitespace(s);
  std::string lowered(s);
  // Only ASCII letters are lowered, independent of the locale; the bytes of other characters stay
  // as they are.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.empty()) return std::nullopt;
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), lowered) != kPlaceholders.end())
    return std::nullopt;
  if (std::all_of(lowered.begin(), lowered.end(), [](char c) { return c == '-' || c == '0' || c == ':'; })) {
    return std::nullopt;
  }
  std::size_t hex_digits = 0;
  bool all_zero_or_f = true;
  for (char c : lowered) {
    if (!is_hex_digit(c)) continue;
    ++hex_digits;
    if (c != '0' && c != 'f') all_zero_or_f = false;
  }
  // Other characters are skipped in the count, so "sn-00000000" is refused and "sn-00000001" is
  // kept. The minimum of eight digits lets a short value such as "ff" through.
  if (hex_digits >= 8 && all_zero_or_f) return std::nullopt;
  return lowered;
}

std::string hash_machine_identifier(std::string_view text) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kMachineIdHashPrefix.data()),
                            kMachineIdHashPrefix.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Values are normalised here too, so raw ones may be passed. The set orders by source and then
// value and drops exact repeats: b="X" and a="1" become the text "a=1", a line break, "b=x".
std::string machine_id_from_signals(const std::vector<MachineSignal>& signals) {
  std::set<MachineSignal> kept;
  for (const auto& s : signals) {
    if (auto v = normalize_identifier(s.value)) kept.insert(MachineSignal{s.source, std::move(*v)});
  }
  // Without this, all machines lacking usable identifiers would share the hash of the bare prefix.
  if (kept.empty()) return "";
  std::string text;
  for (const auto& s : kept) {
    if (!text.empty()) text.push_back('\n');
    text.append(s.source).append("=").append(s.value);
  }
  return hash_machine_identifier(text);
}

std::string generate_machine_id(const std::filesystem::path& root) {
  std::vector<MachineSignal> signals;
  for (const auto& row : kSignalTable) {
    auto content = read_identifier_file(under_root(root, row.file));
    // The fallback is tried only when the first file cannot be read as text. A readable file
    // holding a placeholder just drops its signal.
    if (!content) content = read_identifier_file(under_root(root, row.fallback));
    if (!content) continue;
    // Twice: the first pass can expose quotes that sat behind a NUL or a line break.
    auto once = normalize_identifier(*content);
    if (!once) continue;
    auto twice = normalize_identifier(*once);
    if (!twice) continue;
    signals.push_back(MachineSignal{row.label, std::move(*twice)});
  }
  return machine_id_from_signals(signals);
}

const std::string& get_machine_id() {
  static std::once_flag once;
  static std::string MACHINE_ID;
  // If the computation throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] { MACHINE_ID = generate_machine_id(); });
  return MACHINE_ID;
}

}  // namespace dhv::accounts
