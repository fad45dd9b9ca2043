// dhv-gen: builds the benchmark's synthetic game, version 1 and its successor, with the test suites' own
// version builder, and prints a JSON summary of both on standard output.
//
//   dhv-gen --out DIR [--total-mib 2048] [--files 2000] [--large-files 4] [--large-share 0.5]
//           [--chunk-kib 1024] [--bundle-mib 16] [--compressible 0.5] [--seed 1]
//           [--changed 0.25] [--kept 0.6] [--removed 0.02] [--added 0.02]
//
// DIR/v1 and DIR/v2 each get files/ (the installed form), bundles/<id>.bin and manifest.json. The large
// files share `large-share` of the total equally; the small ones are drawn around an equal share of the
// rest. The next version rewrites about (1 - kept) of the chunks of a `changed` share of the files.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "gamegen/game_builder.hpp"
#include "patch/manifest.hpp"
#include "platform/json.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: dhv-gen --out DIR [--total-mib N] [--files N] [--large-files N] [--large-share X] "
    "[--chunk-kib N] [--bundle-mib X] [--compressible X] [--seed N] [--changed X] [--kept X] [--removed X] "
    "[--added X]\n";

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

dhv::OJson summary(const dhv::gamegen::GameVersion& v) {
  std::uint64_t chunks = 0, largest = 0;
  for (const auto& f : v.files) {
    chunks += f.chunks.size();
    largest = std::max(largest, dhv::patch::file_total_size(f));
  }
  dhv::OJson j;
  j["dir"] = v.root.string();
  j["files"] = v.files.size();
  j["chunks"] = chunks;
  j["bytes"] = v.total_bytes;
  j["bundles"] = v.bundle_ids.size();
  j["bundle_bytes"] = dir_bytes(v.bundles_dir);
  j["largest_file"] = largest;
  return j;
}

// Share of the next version's chunk bytes that are not found, by (crc, length), in the previous version.
double changed_share(const dhv::gamegen::GameVersion& prev, const dhv::gamegen::GameVersion& next) {
  std::set<std::pair<std::string, std::uint64_t>> known;
  for (const auto& f : prev.files)
    for (const auto& c : f.chunks) known.emplace(c.crc, c.length);
  std::uint64_t fresh = 0, total = 0;
  for (const auto& f : next.files) {
    for (const auto& c : f.chunks) {
      total += c.length;
      if (!known.count({c.crc, c.length})) fresh += c.length;
    }
  }
  return total ? static_cast<double>(fresh) / static_cast<double>(total) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !args.count("--out")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto num = [&](const char* key, double fallback) {
    auto it = args.find(key);
    return it == args.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
  };
  try {
    const fs::path out = args["--out"];
    const auto mib = [](double x) { return static_cast<std::uint64_t>(x * 1048576.0); };
    const std::uint64_t total = mib(num("--total-mib", 2048));
    const auto files = static_cast<std::size_t>(num("--files", 2000));
    const auto large = static_cast<std::size_t>(std::min<double>(num("--large-files", 4), double(files)));
    const double large_share = large ? num("--large-share", 0.5) : 0.0;

    dhv::gamegen::BuildOptions o;
    o.seed = static_cast<std::uint64_t>(num("--seed", 1));
    o.file_count = files;
    o.chunk_size = static_cast<std::uint64_t>(num("--chunk-kib", 1024) * 1024);
    o.bundle_size = mib(num("--bundle-mib", 16));
    o.compressible_share = num("--compressible", 0.5);
    const auto large_bytes = static_cast<std::uint64_t>(static_cast<double>(total) * large_share);
    for (std::size_t i = 0; i < large; ++i) o.file_sizes.push_back(large_bytes / large);
    const std::uint64_t small_avg = files > large ? (total - large_bytes) / (files - large) : 0;
    o.min_file_size = 0;
    o.max_file_size = 2 * small_avg;

    dhv::gamegen::VersionDelta d;
    d.seed = o.seed + 1;
    d.changed = num("--changed", 0.25);
    d.kept_chunks = num("--kept", 0.6);
    d.removed = num("--removed", 0.02);
    d.added = num("--added", 0.02);

    fs::remove_all(out / "v1");
    fs::remove_all(out / "v2");
    auto v1 = dhv::gamegen::build_version(out / "v1", o);
    auto v2 = dhv::gamegen::build_next_version(v1, out / "v2", d);

    dhv::OJson j;
    j["v1"] = summary(v1);
    j["v2"] = summary(v2);
    j["changed_share"] = changed_share(v1, v2);
    std::puts(dhv::dump_json(j).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dhv-gen: %s\n", e.what());
    return 1;
  }
}
