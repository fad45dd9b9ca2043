// A loopback HTTP server for tests (cpp-httplib on 127.0.0.1, port 0 or a fixed port, plain or TLS): answers
// GET and POST from in-memory bodies, directories or set answers (any status, extra headers), answers
// single-range requests ("Range: bytes=N-" or "bytes=N-M") with 206, records every request, and misbehaves on
// request (status codes, truncated or corrupted bodies, slow or trickling bodies, connections dropped
// mid-body, ranges ignored or answered from the wrong byte, bodies without a length or without an end,
// requests held unanswered). A path ending in "*" stands for every path that starts with what comes before
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/recorded_request.hpp"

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
  // No Content-Length, and a body (the content over and over) that ends only at drop_after; a Range request
  // gets it as a 206 from the byte asked for.
  bool endless = false;
  bool no_length = false;             // the body (or the range asked for, as a 206) without a Content-Length
  std::uint64_t announce_length = 0;  // non-zero: a 200 that announces this length and sends junk
  std::size_t shift_range = 0;  // a Range request gets a 206 from this many bytes after the one asked for
  bool hold = false;  // the request waits unanswered until release_held() or stop(), then is answered
  int times = -1;
};

// What a path answers when no fault says otherwise.
struct HttpAnswer {
  std::string body{};
  std::string content_type = "application/octet-stream";
  int status = 200;  // any other status is answered as it stands, ranges aside
  // Added to the answer (Location, Content-Encoding).
  std::vector<std::pair<std::string, std::string>> headers{};
};

class TestHttpServer {
 public:
  struct Options {
    // Off by default: every answer carries "Connection: close", so stopping the server never waits on an idle
    // keep-alive connection.
    bool keep_alive = false;
    // A fixed port instead of an ephemeral one; while another process holds it, the constructor waits for it
    // (up to port_wait, then throws), which keeps servers of the same port from overlapping.
    int port = 0;
    std::chrono::milliseconds port_wait{std::chrono::minutes(2)};
    std::size_t threads = 0;  // requests served at once (0: the library's default)
    // TLS with this certificate chain and key (PEM files); valid() says whether they loaded.
    std::filesystem::path tls_certificate{}, tls_key{};
  };
  TestHttpServer();
  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  bool valid() const;            // listening (false when the TLS files did not load)
  std::string base_url() const;  // "http://127.0.0.1:<port>" (or https)
  std::string url(const std::string& path) const { return base_url() + path; }

  // GET `path` answers `body`.
  void serve_content(const std::string& path, std::string body,
                     std::string content_type = "application/octet-stream");
  // GET or POST `path` answers `answer`.
  void serve(const std::string& path, HttpAnswer answer);
  // GET `prefix` + "/" + name answers the file `dir`/name (streamed from disk; no ".." accepted).
  void serve_directory(const std::string& prefix, const std::filesystem::path& dir);
  // A version's manifest at `manifest_path` and its bundles under `chunks_prefix`.
  void serve_version(const gamegen::GameVersion& version, const std::string& manifest_path = "/manifest.json",
                     const std::string& chunks_prefix = "/chunks");
  void remove(const std::string& path);

  // Faults of a path apply in the order added, each for its `times` requests.
  void add_fault(const std::string& path, HttpFault fault);
  void clear_faults();
  void clear_faults(const std::string& path);

  // Held requests (HttpFault::hold): waits until `n` are held at once; false when they do not come in time.
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::size_t most_held() const;  // the most held at once so far
  void release_held();            // answers every held request, and lets later ones through

  // Requests of `path` since the last reset.
  std::size_t request_count(const std::string& path) const;
  // The Range header of each request of `path` in arrival order ("" for a request without one).
  std::vector<std::string> range_requests(const std::string& path) const;
  std::size_t total_requests() const;
  // Every request since the last reset, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::optional<RecordedRequest> last_request() const;
  // Body bytes of served content sent in answer to `path`.
  std::uint64_t bytes_sent(const std::string& path) const;
  void reset_counts();

  // Stops listening: later connections are refused. Called by the destructor.
  void stop();

 private:
  struct Content;
  void handle(void* request, void* response);
  void hold_request();
  void count_sent(const std::string& path, std::uint64_t n);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Content>> contents_;
  std::map<std::string, std::filesystem::path> directories_;
  std::map<std::string, std::deque<HttpFault>> faults_;
  std::vector<RecordedRequest> seen_;
  std::map<std::string, std::uint64_t> sent_;
  std::condition_variable held_cv_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
  bool released_ = false;
};

}  // namespace dhv::test
