// How many workers each patch stage runs. Downloads wait on the network, not the processor: 6 connections
// whatever the core count, or the `--patch-workers` override up to 16. Assembly works the processor: the
// override capped at the core count, else the smaller of the core count and 6. The program reads the
// override once from its arguments and hands it to each patch run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dhv::patch {

// The first usable value of "--patch-workers N" or "--patch-workers=N" in args (program name included): an
// unsigned decimal of at least 1, optionally with a leading "+". Empty, unparsable and zero values are
// skipped.
std::optional<std::uint64_t> parse_patch_workers(const std::vector<std::string>& args);

// Threads available to the process; 4 when the platform cannot tell.
unsigned available_cores();

struct PatchWorkers {
  unsigned download = 1;
  unsigned assembly = 1;
};

// The worker counts for the override (parse_patch_workers' answer) and cores, with their log lines.
PatchWorkers choose_patch_workers(std::optional<std::uint64_t> asked, unsigned cores);

}  // namespace dhv::patch
