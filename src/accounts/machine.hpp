// The machine identifier sent as the device id: SHA-256 over a versioned prefix and the machine's normalised
// hardware and system identifiers, or the empty text when the machine exposes none. Nothing here is logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dhv::accounts {

struct MachineSignal {
  std::string_view source;  // one of the fixed labels of the signal table
  std::string value;        // normalised, never empty

  auto operator<=>(const MachineSignal&) const = default;
  bool operator==(const MachineSignal&) const = default;
};

// Tags the digest with its layout version. Every device id the account service has seen depends on these
// bytes: never change them.
inline constexpr std::string_view kMachineIdHashPrefix = "dhv.launcher.machine-id.v2:";

// The cleaned identifier, or nothing for an empty, placeholder, all-zero or all-ones value.
std::optional<std::string> normalize_identifier(std::string_view text);

// 64 lower-case hexadecimal digits of SHA-256 over the prefix followed by the text.
std::string hash_machine_identifier(std::string_view text);

// The identifier of these signals: the sorted, de-duplicated "label=value" lines hashed; empty when none is
// usable.
std::string machine_id_from_signals(const std::vector<MachineSignal>& signals);

// Reads the identifier files (below `root`, "/" on a real machine) and answers their machine identifier.
std::string generate_machine_id(const std::filesystem::path& root = "/");

// The process-wide MACHINE_ID: computed once on first use (concurrent first callers wait for that one
// computation), then only read. Body of the command "get_machine_id".
const std::string& get_machine_id();

}  // namespace dhv::accounts
