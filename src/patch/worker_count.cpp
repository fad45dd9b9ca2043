/*
 * Works out worker counts from the command line and the processors this process may use. Parsing
 * passes over bad values instead of failing, and choose_patch_workers bounds whatever numbers it
 * is handed.
 */
#include "patch/worker_count.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "platform/log.hpp"

namespace dhv::patch {

namespace {

std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap: with v at 1844674407370955161 a digit
    // 5 gives exactly UINT64_MAX, while a digit 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_patch_workers(const std::vector<std::string>& args) {
  static constexpr std::string_view kFlag = "--patch-workers";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::uint64_t> candidate;
    if (a == kFlag) {
      // The index does not move past the value, so the value is looked at as a flag too: in
      // "--patch-workers --patch-workers=4" the first yields nothing and the second gives 4.
      if (i + 1 < args.size()) candidate = parse_unsigned(args[i + 1]);
    } else if (a.size() > kFlag.size() && a.compare(0, kFlag.size() + 1, "--patch-workers=") == 0) {
      candidate = parse_unsigned(a.substr(kFlag.size() + 1));
    }
    if (candidate && *candidate >= 1) return candidate;
  }
  return std::nullopt;
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may run on, which can be fewer than
  // the machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 4;
}

PatchWorkers choose_patch_workers(std::optional<std::uint64_t> asked, unsigned cores) {
  // Senders that back off on loss share a lossy link by connection, so more connections than cores pay off;
  // the ceiling keeps a mistyped override from opening hundreds of connections to one server.
  constexpr std::uint64_t kMaxConnections = 16;
  constexpr unsigned kDefault = 6;
  PatchWorkers w;
  // With 40 asked on 8 cores this gives 8 assembly workers and 16 connections; with nothing asked
  // on 4 cores, 4 and 6.
  if (auto n = asked) {
    w.assembly = static_cast<unsigned>(std::min<std::uint64_t>(*n, cores));
    w.download = static_cast<unsigned>(std::min(*n, kMaxConnections));
    log::info(log::kManifest, "Using override from --patch-workers={} => {} workers (CPU cores: {})", *n,
              w.assembly, cores);
  } else {
    w.assembly = std::min(cores, kDefault);
    w.download = kDefault;
  }
  // An override of 0 or a core count of 0 would otherwise leave a stage without workers.
  w.assembly = std::max(w.assembly, 1u);
  w.download = std::max(w.download, 1u);
  log::info(log::kManifest, "Using {} workers per stage (CPU cores: {})", w.assembly, cores);
  log::info(log::kManifest, "Using {} download connections", w.download);
  return w;
}

}  // namespace dhv::patch
