// The blocking HTTP layer over libcurl shared by the patch engine, the account client, the news fetch and the
// updater: one request in, one response or one transport error out, with a scheme policy checked on every
// hop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_status.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace dhv::http {

// Which URLs a request (and every redirect hop) may reach. URLs come from the network, so the default refuses
// plain http except to this machine; the news feed may be plain http anywhere.
enum class SchemePolicy {
  HttpsOrLoopbackHttp,  // https anywhere; http only to 127.0.0.1, ::1 or localhost
  HttpOrHttps,
};

// A transfer slower than `bytes_per_second` for `seconds` in a row is ended with a time-out.
struct LowSpeedLimit {
  long bytes_per_second = 0;  // 0 = no limit
  long seconds = 0;
};

// The floor of every download that has no whole-call time-out (bundles, the manifest, the launcher's update):
// slower than 1 KiB/s for a minute fails the attempt, so a body that trickles in cannot hold its caller for
// hours.
inline constexpr LowSpeedLimit kTransferFloor{1024, 60};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent for any method when non-empty (and always for POST/PUT/PATCH)
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole call: every redirect hop, connecting, and receiving and decoding the body; 0 = none. Passing it
  // ends the call with Kind::Timeout.
  std::chrono::milliseconds timeout{0};
  LowSpeedLimit low_speed;
  bool follow_redirects = true;
  int max_redirects = 10;
  SchemePolicy scheme_policy = SchemePolicy::HttpsOrLoopbackHttp;
  // Offer gzip and Brotli ("Accept-Encoding: gzip, br") and decode them. Off: no Accept-Encoding is sent and
  // a body arrives as the server sent it.
  bool accept_encoding = true;
  // The roots trusted: none = the built-in set embedded at build time; a PEM set = that set instead (a test's
  // own root). The system's certificate store, its CA file and CA directory, is never read.
  std::optional<std::string> ca_bundle;
  const std::atomic<bool>* cancel = nullptr;  // raised -> the transfer ends with Kind::Cancelled
  // Streams the final response's body instead of collecting it into Response::body. Returning false ends the
  // transfer with Kind::Cancelled.
  std::function<bool(std::string_view chunk)> on_body;
  // Bytes of the final response body received so far and its announced total, when known.
  std::function<void(std::uint64_t now, std::optional<std::uint64_t> total)> on_progress;
  // Sees the final response's status once its head has arrived, before any of its body reaches on_body or
  // on_progress. Returning false ends the transfer with Kind::Cancelled.
  std::function<bool(long status)> on_response_head;
  // The most body bytes taken, counted after decoding, as they arrive (an announced length above it fails at
  // once); more ends the transfer with Kind::TooLarge. 0 = unlimited.
  std::uint64_t max_body_bytes = 0;
  // A body without an announced length takes at most this many bytes, when set (Kind::TooLarge as above).
  // A body with one never takes more than it announced.
  std::optional<std::uint64_t> max_unannounced_body_bytes;
  // Asks for the body from this byte on ("Range: bytes=N-"; 0 = the whole body). A 206 answer must then
  // carry a Content-Range that starts at that byte, or the transfer fails; any other answer is the whole
  // body. Either way both caps count the whole body: the bytes before `range_from` count in a 206 answer.
  std::uint64_t range_from = 0;
  // With `range_from`, asks for the bytes up to this one only ("Range: bytes=N-M", sent even when N is 0). A
  // 206 answer must then carry a Content-Range of exactly those bytes, or the transfer fails.
  std::optional<std::uint64_t> range_to;
};

struct Response {
  long status = 0;
  std::string reason;     // from the status line; the standard phrase when the line carries none (HTTP/2)
  std::string final_url;  // after redirects
  Headers headers;        // names in lower case, in arrival order
  std::string body;       // empty when Request::on_body consumed it

  // The first value of a header (name in any case).
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, only when the body is not content-encoded (a decoded body has no known
  // length).
  std::optional<std::uint64_t> content_length() const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// An exception thrown by a callback (on_body, on_progress) or by the layer while receiving (out of memory)
// never reaches libcurl: the transfer ends with Kind::Other and the exception's text.
struct Error {
  enum class Kind { Scheme, Connect, Timeout, Cancelled, TooLarge, Other };
  Kind kind = Kind::Other;
  // "error sending request for url (<url>)" (or "error reading response body from url (<url>)" once the
  // response head has arrived), then libcurl's own description.
  ErrorChain chain;
  bool response_started = false;  // the status line and headers of the final response had arrived
  long status = 0;                // that response's status when response_started
  std::string url;                // the URL of the hop that failed
};

// Whether the policy lets a request reach this URL (scheme, host); the error text says why not.
Result<void, std::string> check_url(std::string_view url, SchemePolicy policy);

// Closing the process: every transfer in flight ends within about a second with Kind::Cancelled, and every
// later one at once, so no network wait holds the exit up. Irreversible.
void abort_all_transfers();
// Raised by abort_all_transfers(). Work that waits between transfers (retry pauses) watches it as its cancel
// flag.
const std::atomic<bool>& transfers_aborted();

namespace testing_only {
void reset_aborted_transfers();
}

// Performs requests with one libcurl easy handle per calling thread, so consecutive requests of a thread
// reuse its connections, DNS and TLS sessions. A Client is cheap and may be shared between threads.
class Client {
 public:
  Result<Response, Error> perform(const Request& request) const;

  // GET with the given settings (connect time-out, low-speed limit and so on taken from `base`).
  Result<Response, Error> get(std::string url, Request base = {}) const {
    base.method = "GET";
    base.url = std::move(url);
    return perform(base);
  }
};

}  // namespace dhv::http
