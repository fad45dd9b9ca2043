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
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 4;
}

unsigned choose_patch_workers(std::optional<std::uint64_t> asked, unsigned cores) {
  unsigned workers;
  if (auto n = asked) {
    workers = static_cast<unsigned>(std::min<std::uint64_t>(*n, cores));
    log::info(log::kManifest, "Using override from --patch-workers={} => {} workers (CPU cores: {})", *n,
              workers, cores);
  } else {
    workers = std::min(cores, 6u);
  }
  workers = std::max(workers, 1u);
  log::info(log::kManifest, "Using {} workers per stage (CPU cores: {})", workers, cores);
  return workers;
}

}  // namespace dhv::patch
