// A loopback HTTP server for tests (cpp-httplib on 127.0.0.1, port 0): serves in-memory bodies and
// directories, answers single-range requests ("Range: bytes=N-" or "bytes=N-M") with 206, counts requests per
// path, and misbehaves on request (status codes, truncated or corrupted bodies, slow or trickling bodies,
// connections dropped mid-body, ranges ignored, bodies without a length that never end).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace dhv::gamegen {
struct GameVersion;
}

namespace dhv::test {

// What to do instead of a normal answer, for the next `times` requests of a path (-1: every request).
struct HttpFault {
  int status = 0;  // non-zero: answer with this status and a short text body
  std::size_t truncate_to =
      SIZE_MAX;          // send this many body bytes, then drop the connection (0: right after the head)
  bool corrupt = false;  // flip one byte in the middle of the body
  std::chrono::milliseconds delay_per_piece{0};  // pause before each piece of the body
  std::size_t piece_bytes = 16384;               // the size of those pieces: small and slow makes a trickle
  // Send this many bytes of this answer's body, then drop the connection (truncate_to counts from the
  // start of the whole body, this from where the answer starts).
  std::size_t drop_after = SIZE_MAX;
  bool ignore_range = false;  // a Range request gets the whole body with 200
  // No Content-Length, and a body (the content over and over) that never ends; a Range request gets it as a
  // 206 from the byte asked for.
  bool endless = false;
  bool no_length = false;             // the body (or the range asked for, as a 206) without a Content-Length
  std::uint64_t announce_length = 0;  // non-zero: a 200 that announces this length and sends junk
  std::size_t shift_range = 0;  // a Range request gets a 206 from this many bytes after the one asked for
  int times = -1;
};

class TestHttpServer {
 public:
  struct Options {
    // Off by default: every answer carries "Connection: close", so stopping the server never waits on an idle
    // keep-alive connection.
    bool keep_alive = false;
  };
  TestHttpServer();
  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const { return base_url() + path; }

  // GET `path` answers `body`.
  void serve_content(const std::string& path, std::string body,
                     std::string content_type = "application/octet-stream");
  // GET `prefix` + "/" + name answers the file `dir`/name (streamed from disk; no ".." accepted).
  void serve_directory(const std::string& prefix, const std::filesystem::path& dir);
  // A version's manifest at `manifest_path` and its bundles under `chunks_prefix`.
  void serve_version(const gamegen::GameVersion& version, const std::string& manifest_path = "/manifest.json",
                     const std::string& chunks_prefix = "/chunks");
  void remove(const std::string& path);

  // Faults of a path apply in the order added, each for its `times` requests.
  void add_fault(const std::string& path, HttpFault fault);
  void clear_faults();

  std::size_t request_count(const std::string& path) const;
  // The Range header of each request of `path` in arrival order ("" for a request without one).
  std::vector<std::string> range_requests(const std::string& path) const;
  std::size_t total_requests() const;
  void reset_counts();

  // Stops listening: later connections are refused. Called by the destructor.
  void stop();

 private:
  struct Content;
  void handle(void* request, void* response);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Content>> contents_;
  std::map<std::string, std::filesystem::path> directories_;
  std::map<std::string, std::deque<HttpFault>> faults_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::vector<std::string>> ranges_;
  std::size_t total_ = 0;
};

}  // namespace dhv::test
