// Small fixtures of the end-to-end patch tests: a game-version builder (files -> fixed-size chunks -> one
// zstd frame per chunk -> one bundle per file named by its CRC-64 -> manifest) and a loopback HTTP server
// that serves a version, counts bundle requests and can corrupt a bundle.
#pragma once

#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "patch/validation.hpp"
#include "platform/json.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace dhv::test::e2e {

inline std::string crc64_hex(const std::string& data) {
  std::uint64_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ULL : crc >> 1;
  }
  return fmt::format("{:x}", crc);
}

// Whether any captured line, at any level, contains the text.
inline bool logged(const LogCapture& logs, std::string_view text) {
  for (const auto& l : logs.lines())
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

// One zstd frame of the given bytes.
inline std::string zstd_frame(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
  return out;
}

struct GameVersion {
  std::map<std::string, std::string> files;    // path -> content
  std::map<std::string, std::string> bundles;  // id -> bytes
  std::string manifest;
};

inline GameVersion build_version(const std::map<std::string, std::string>& files,
                                 std::size_t chunk_size = 4096) {
  GameVersion v;
  v.files = files;
  Json doc;
  doc["manifest"] = Json::array();
  for (const auto& [path, content] : files) {
    std::string bundle;
    Json chunks = Json::array();
    for (std::size_t off = 0; off < content.size(); off += chunk_size) {
      std::string piece = content.substr(off, chunk_size);
      std::string frame = zstd_frame(piece);
      chunks.push_back({{"offset", off},
                        {"length", piece.size()},
                        {"crc", patch::file_hash_of(piece.data(), piece.size())},
                        {"bundle_offset", bundle.size()},
                        {"length_in_bundle", frame.size()}});
      bundle += frame;
    }
    std::string id = crc64_hex(bundle);
    for (auto& c : chunks) c["bundle_crc"] = id;
    if (!bundle.empty()) v.bundles[id] = bundle;
    doc["manifest"].push_back({{"path", path},
                               {"file_hash", patch::file_hash_of(content.data(), content.size())},
                               {"chunks", chunks}});
  }
  v.manifest = doc.dump();
  return v;
}

// The next version as a server that packs only what is new would publish it: chunks the previous version
// has keep their place in its bundles (which stay served), and each file's new chunks go into a bundle of
// their own.
inline GameVersion build_next_version(const GameVersion& previous,
                                      const std::map<std::string, std::string>& files,
                                      std::size_t chunk_size = 4096) {
  std::map<std::string, Json> old_chunks;  // crc -> the previous version's chunk
  const Json before = Json::parse(previous.manifest);
  for (const auto& f : before["manifest"])
    for (const auto& c : f["chunks"]) old_chunks.try_emplace(c["crc"].get<std::string>(), c);
  GameVersion v;
  v.files = files;
  v.bundles = previous.bundles;
  Json doc;
  doc["manifest"] = Json::array();
  for (const auto& [path, content] : files) {
    std::string bundle;
    Json chunks = Json::array();
    std::vector<std::size_t> fresh;
    for (std::size_t off = 0; off < content.size(); off += chunk_size) {
      std::string piece = content.substr(off, chunk_size);
      std::string crc = patch::file_hash_of(piece.data(), piece.size());
      auto old = old_chunks.find(crc);
      if (old != old_chunks.end()) {
        Json c = old->second;
        c["offset"] = off;
        chunks.push_back(c);
        continue;
      }
      std::string frame = zstd_frame(piece);
      fresh.push_back(chunks.size());
      chunks.push_back({{"offset", off},
                        {"length", piece.size()},
                        {"crc", crc},
                        {"bundle_offset", bundle.size()},
                        {"length_in_bundle", frame.size()}});
      bundle += frame;
    }
    if (!bundle.empty()) {
      std::string id = crc64_hex(bundle);
      for (std::size_t k : fresh) chunks[k]["bundle_crc"] = id;
      v.bundles[id] = bundle;
    }
    doc["manifest"].push_back({{"path", path},
                               {"file_hash", patch::file_hash_of(content.data(), content.size())},
                               {"chunks", chunks}});
  }
  v.manifest = doc.dump();
  return v;
}

// The development server of local-server mode (DHV_LOCAL_SERVER): GET /local.manifest and GET
// /chunks/<id>.bin of the current version on 127.0.0.1:8080, one request at a time, a single range of a
// bundle when one is asked for (unless told to ignore ranges). The port is fixed, so a second server (another
// test process) waits until the first is gone: that is what keeps these tests from overlapping.
class VersionServer {
 public:
  VersionServer() : http_({.port = 8080, .threads = 1}) { bundle_delay(std::chrono::milliseconds(0)); }

  void serve(const GameVersion& v) {
    std::lock_guard lock(mu_);
    for (const auto& [id, bytes] : version_.bundles) http_.remove(bundle_path(id));
    version_ = v;
    http_.serve_content("/local.manifest", version_.manifest);
    for (const auto& [id, bytes] : version_.bundles) http_.serve_content(bundle_path(id), bytes);
  }
  // Flips the byte at `at` of a bundle, its middle one by default.
  void corrupt_bundle(const std::string& id, std::optional<std::size_t> at = std::nullopt) {
    std::lock_guard lock(mu_);
    std::string& bytes = version_.bundles[id];
    bytes[at.value_or(bytes.size() / 2)] ^= 0x5a;
    http_.serve_content(bundle_path(id), bytes);
  }
  void fail_manifest(bool fail) {
    http_.clear_faults("/local.manifest");
    if (fail) http_.add_fault("/local.manifest", HttpFault{.status = 404});
  }
  // A pause before each bundle's body.
  void bundle_delay(std::chrono::milliseconds d) {
    delay_ = d;
    set_bundle_fault();
  }
  // Answers a Range request for a bundle with the whole bundle.
  void ignore_ranges(bool ignore) {
    ignore_ranges_ = ignore;
    set_bundle_fault();
  }
  int bundle_requests() const { return static_cast<int>(http_.request_count(kBundles)); }
  std::uint64_t bundle_bytes() const { return http_.bytes_sent(kBundles); }  // bundle bodies sent
  void reset_counts() { http_.reset_counts(); }
  std::string base() const { return http_.base_url(); }
  std::string manifest_url() const { return base() + "/local.manifest"; }
  std::string chunks_url() const { return base() + "/chunks"; }

 private:
  static constexpr const char* kBundles = "/chunks/*";
  static std::string bundle_path(const std::string& id) { return "/chunks/" + id + ".bin"; }
  void set_bundle_fault() {
    http_.clear_faults(kBundles);
    http_.add_fault(
        kBundles,
        HttpFault{.delay_per_piece = delay_, .piece_bytes = SIZE_MAX, .ignore_range = ignore_ranges_});
  }

  std::chrono::milliseconds delay_{0};
  bool ignore_ranges_ = false;
  TestHttpServer http_;
  std::mutex mu_;
  GameVersion version_;
};

}  // namespace dhv::test::e2e
