// Micro-benchmarks of the patch engine's kernels: the CRC-64 that names bundles, XXH3-128 over the validation
// read path, zstd piece decoding from a mapped bundle, and parsing a large manifest; and of a new TLS
// connection of the HTTP layer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/game_state.hpp"
#include "patch/assembly_sources.hpp"
#include "patch/manifest.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/validation.hpp"
#include "platform/crc64.hpp"
#include "platform/http.hpp"

// Heap bytes the program holds through new/delete now, and the most it held since the last reset: what the
// manifest row reports as its peak memory.
namespace heap {
namespace {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* take(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t size = ::malloc_usable_size(p);
  const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return p;
}
void give(void* p) {
  if (!p) return;
  live.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void reset_peak() {
  peak.store(live.load());
}
}  // namespace
}  // namespace heap

void* operator new(std::size_t n) {
  return heap::take(n);
}
void* operator new[](std::size_t n) {
  return heap::take(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return heap::take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  heap::give(p);
}
void operator delete[](void* p) noexcept {
  heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  heap::give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  heap::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  heap::give(p);
}

namespace {

namespace fs = std::filesystem;

// Half text, half noise in 4 KiB blocks: about what zstd halves, like the synthetic game.
std::string game_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::size_t pos = 0; pos < n; pos += 4096) {
    std::size_t end = std::min(n, pos + 4096);
    bool text = (pos / 4096) % 2 == 0;
    for (std::size_t i = pos; i < end; ++i)
      out[i] = text ? "dusk hollow lantern "[(i + pos / 4096) % 20] : static_cast<char>(next());
  }
  return out;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "dhv-micro-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class NullApp : public dhv::AppHandle {
 public:
  void emit(std::string_view, const dhv::OJson&) override {}
  dhv::Result<void, std::string> open_path(const std::string&) override { return {}; }
  dhv::Result<fs::path, std::error_code> executable_path() override { return fs::path("/nonexistent"); }
};

void BM_Crc64(benchmark::State& state) {
  const std::string data = game_bytes(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(dhv::crc64_update(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

void BM_Xxh3_128_Memory(benchmark::State& state) {
  const std::string data = game_bytes(static_cast<std::size_t>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_128bits(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Xxh3_128_Memory)->Arg(1 << 20);

// The validation of one cached file of the given size, as a patch run does it (stat, size check, read, hash).
void BM_ValidateFile(benchmark::State& state) {
  ScratchDir dir;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string data = game_bytes(size, 3);
  std::ofstream(dir.path() / "big.dat", std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(size));
  dhv::patch::FileSpec spec;
  spec.path = "big.dat";
  spec.file_hash = dhv::patch::file_hash_of(data.data(), data.size());
  spec.chunks.push_back({0, size, "c", 0, 1, "b"});
  const std::vector<dhv::patch::FileSpec> files{spec};
  NullApp app;
  dhv::core::GameStateManager manager(app);
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto r = dhv::patch::validate_files_with_hash(dir.path().string(), files, manager, cancel);
    if (r.invalid || r.missing) state.SkipWithError("file did not validate");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateFile)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding 1 MiB pieces from a 16-piece bundle file, the assembly workers' inner step.
void BM_ZstdPieceDecode(benchmark::State& state) {
  ScratchDir dir;
  constexpr std::size_t kPiece = 1 << 20;
  std::string bundle;
  std::vector<dhv::patch::BundlePiece> pieces;
  for (int i = 0; i < 16; ++i) {
    std::string raw = game_bytes(kPiece, 10 + static_cast<std::uint64_t>(i));
    std::string frame(ZSTD_compressBound(raw.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 1));
    pieces.push_back({"b", 0, kPiece, bundle.size(), frame.size(), {}});
    bundle += frame;
  }
  const std::string id = dhv::crc64_hex(dhv::crc64(bundle));
  for (auto& p : pieces) p.bundle_crc = id;
  std::ofstream(dir.path() / (id + ".bin"), std::ios::binary) << bundle;
  std::atomic<bool> cancel{false};
  dhv::patch::PipelineState pipeline(cancel);
  std::vector<unsigned char> window,
      out;  // one pair of buffers for every piece, as an assembly worker keeps it
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = dhv::patch::read_bundle_piece(pipeline, dir.path().string(), pieces[i++ % pieces.size()], window,
                                           out);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}
BENCHMARK(BM_ZstdPieceDecode);

// A manifest of 100,000 files and 1,000,000 chunks (about 140 MB of JSON). Besides the mean time it reports
// the first parse's time (first_s: the result lands in fresh pages, as in a launcher that just started, and
// page faults are part of the cost) and the parse's peak memory: the document plus the most the parse held at
// once (the result included), in MB and as a multiple of the document.
void BM_ManifestParse(benchmark::State& state) {
  std::string text = R"({"version":"bench","manifest":[)";
  std::uint64_t bundle_off = 0;
  for (int f = 0; f < 100000; ++f) {
    if (f) text += ',';
    text += R"({"path":"data/pack)" + std::to_string(f % 7) + "/asset" + std::to_string(f) +
            R"(.dat","file_hash":"0123456789abcdef0123456789abcdef","chunks":[)";
    for (int c = 0; c < 10; ++c) {
      if (c) text += ',';
      text += R"({"offset":)" + std::to_string(c * 1048576) + R"(,"length":1048576,"crc":")" +
              dhv::crc64_hex(static_cast<std::uint64_t>(f) * 10 + c + 0x1234567890ull) +
              R"(","bundle_offset":)" + std::to_string(bundle_off) + R"(,"length_in_bundle":524288,)" +
              R"("bundle_crc":")" + dhv::crc64_hex(0xabcdef0000ull + static_cast<std::uint64_t>(f) / 3) +
              "\"}";
      bundle_off = (bundle_off + 524288) % (16u << 20);
    }
    text += "]}";
  }
  text += "]}";
  std::size_t most = 0;
  double first = 0;
  for (auto _ : state) {
    const std::size_t before = heap::live.load();
    heap::reset_peak();
    const auto start = std::chrono::steady_clock::now();
    {
      auto r = dhv::patch::parse_manifest_json(text);
      if (first == 0) first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!r || r->size() != 100000) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(r);
      most = std::max(most, heap::peak.load() - before);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  const double doc = static_cast<double>(text.size());
  state.counters["first_s"] = first;
  state.counters["doc_MB"] = doc / 1e6;
  state.counters["peak_MB"] = (doc + static_cast<double>(most)) / 1e6;
  state.counters["peak_per_doc"] = (doc + static_cast<double>(most)) / doc;
}
BENCHMARK(BM_ManifestParse)->Unit(benchmark::kMillisecond)->Iterations(3);

// One request on a new TLS connection to a loopback server: what a call to the account service costs when it
// opens a connection. Argument 0 trusts the built-in roots, as the launcher's calls do; the server's
// certificate is signed by a test root that they lack, so the handshake ends at verification, after the
// roots were put in place. Argument 1 trusts only that test root: the same connection with nearly no roots,
// and a whole request. The server closes every connection, so each request opens one; the CPU time is the
// calling thread's, without the server's.
void BM_TlsNewConnection(benchmark::State& state) {
  const fs::path fixtures = fs::path(DHV_SOURCE_DIR) / "tests" / "support" / "planted_root";
  httplib::SSLServer server((fixtures / "server.pem").c_str(), (fixtures / "server.key").c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  dhv::http::Request req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  const bool own_root = state.range(0) == 1;
  if (own_root) {
    std::ifstream in(fixtures / "root.pem", std::ios::binary);
    req.ca_bundle = std::string(std::istreambuf_iterator<char>(in), {});
  }
  const dhv::http::Client client;
  for (auto _ : state) {
    auto r = client.perform(req);
    if (r.ok() != own_root) state.SkipWithError("the handshake did not end as expected");
    benchmark::DoNotOptimize(r);
  }
  server.stop();
  thread.join();
}
BENCHMARK(BM_TlsNewConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
