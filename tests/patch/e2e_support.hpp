// Small fixtures of the end-to-end patch tests: a game-version builder (files -> fixed-size chunks -> one
// zstd frame per chunk -> one bundle per file named by its CRC-64 -> manifest) and a loopback HTTP server
// that serves a version (single ranges of bundles too), counts bundle requests and bytes and can corrupt a
// bundle.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "patch/validation.hpp"
#include "platform/json.hpp"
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
// /chunks/<id>.bin of the current version on 127.0.0.1:8080, one request per connection. The port is fixed,
// so a second server (another test process) waits until the first is gone: that is what keeps these tests
// from overlapping.
class VersionServer {
 public:
  VersionServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(8080);
    for (int attempt = 0;; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd_);
      if (attempt > 2400) throw std::runtime_error("port 8080 stayed busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { loop(); });
  }
  ~VersionServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  void serve(const GameVersion& v) {
    std::lock_guard lock(mu_);
    version_ = v;
  }
  // Flips the byte at `at` of a bundle, its middle one by default.
  void corrupt_bundle(const std::string& id, std::optional<std::size_t> at = std::nullopt) {
    std::lock_guard lock(mu_);
    version_.bundles[id][at.value_or(version_.bundles[id].size() / 2)] ^= 0x5a;
  }
  void fail_manifest(bool fail) { manifest_fails_ = fail; }
  void ignore_ranges(bool ignore) { ignore_ranges_ = ignore; }  // answer a Range request with the whole body
  void bundle_delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  int bundle_requests() const { return bundle_requests_.load(); }
  std::uint64_t bundle_bytes() const { return bundle_bytes_.load(); }  // bundle bodies sent
  void reset_counts() {
    bundle_requests_ = 0;
    bundle_bytes_ = 0;
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string manifest_url() const { return base() + "/local.manifest"; }
  std::string chunks_url() const { return base() + "/chunks"; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      handle(c);  // one at a time: plenty for these tests, and nothing outlives the server
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // A connection that sent no request line (a stray client on the shared port) is just closed.
    if (req.size() < 4 || req.compare(0, 4, "GET ") != 0) {
      ::close(c);
      return;
    }
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    std::string body, extra;
    int status = 404;
    {
      std::lock_guard lock(mu_);
      if (path == "/local.manifest" && !manifest_fails_) {
        body = version_.manifest, status = 200;
      } else if (path.rfind("/chunks/", 0) == 0 && path.size() > 12) {
        ++bundle_requests_;
        if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        auto it = version_.bundles.find(path.substr(8, path.size() - 12));
        if (it != version_.bundles.end()) body = it->second, status = 200;
        // One range "bytes=A-B" or "bytes=A-" of a bundle, unless ranges are ignored.
        std::size_t first = 0, last = SIZE_MAX;
        const std::string_view range_head = "\r\nRange: bytes=";
        const auto at = req.find(range_head);
        if (status == 200 && at != std::string::npos && !ignore_ranges_ &&
            std::sscanf(req.c_str() + at + range_head.size(), "%zu-%zu", &first, &last) >= 1 &&
            first < body.size()) {
          last = std::min(last, body.size() - 1);
          extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, body.size());
          body = body.substr(first, last - first + 1);
          status = 206;
        }
        bundle_bytes_ += body.size();
      }
    }
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n", status,
                    status == 200   ? "OK"
                    : status == 206 ? "Partial Content"
                                    : "Not Found",
                    body.size(), extra);
    std::string all = head + body;
    for (std::size_t sent = 0; sent < all.size();) {
      ssize_t n = ::send(c, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> manifest_fails_{false};
  std::atomic<bool> ignore_ranges_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> bundle_requests_{0};
  std::atomic<std::uint64_t> bundle_bytes_{0};
  std::mutex mu_;
  GameVersion version_;
  std::thread thread_;
};

}  // namespace dhv::test::e2e
