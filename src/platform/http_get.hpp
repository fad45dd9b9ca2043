// A GET of one whole body with retries, for downloads whose content the caller checks (patch bundles, the
// compatibility runtime's archive): a failed attempt is logged and tried again after a pause that doubles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dhv::http {

struct RetryOptions {
  std::chrono::milliseconds first_pause{500};  // doubled after each failed attempt
  std::chrono::seconds connect_timeout{120};
  // A transfer slower than this for this long is a failed attempt, retried like the others.
  LowSpeedLimit low_speed = kTransferFloor;
  std::optional<std::string> ca_bundle;  // trusted roots; none = the built-in set
  std::uint64_t max_body_bytes = std::uint64_t{4} << 30;
  // The most bytes of a body without an announced length, when set. A body too large for either cap fails
  // at once, without further attempts: it would be the same again.
  std::optional<std::uint64_t> max_unannounced_body_bytes;
  // Streaming form: an attempt that carried the body at least this many bytes further than any attempt
  // before does not use up a retry, so a link that keeps dropping still delivers. 0 = every failed attempt
  // counts. Bounded all the same: the body's cap bounds how often that can happen, and attempts that get no
  // further use up the retries.
  std::uint64_t progress_bytes = 0;
  // Progress past this byte of the body (the length the caller expects) never spares a retry: a server
  // that sends more than there is cannot keep the attempts going. 0 = no such bound.
  std::uint64_t progress_limit = 0;
};

// Why get_with_retry gave up: the cancel flag, or attempts that ran out. `operation` and `detail` are the
// parts of a network error's text ("download after 3 retries", "HTTP 503 Service Unavailable").
struct RetryFailure {
  bool cancelled = false;
  // A sink's span was not answered with exactly that span (a whole body, another range, none): asking
  // again would not help.
  bool range_refused = false;
  std::string operation;
  std::string detail;
};

// "Network error (<operation>) for <url>: <detail>": how a failed network operation reads in the log and in
// the interface.
std::string network_error_text(std::string_view operation, std::string_view url, std::string_view detail);

// GET `url` into memory with up to `retries` further attempts (pauses `first_pause`, then twice that...). A
// transport failure or a non-2xx answer counts as a failed attempt (a non-2xx answer's detail names its
// status as "HTTP 503 Service Unavailable"). A raised cancel flag is seen before each attempt and during the
// transfer. No transfer encoding is asked for, so the body is exactly the bytes the caller checks.
Result<std::string, RetryFailure> get_with_retry(const Client& client, const std::string& url, int retries,
                                                 const std::atomic<bool>* cancel,
                                                 const RetryOptions& options = {});

// Where the streaming form below delivers the body of the 2xx answer, piece by piece as it arrives. A sink
// that keeps what it received lets a later attempt ask only for the rest.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called before every attempt: how many bytes of the body the sink holds already; the attempt asks for
  // the rest. 0 = the whole body.
  virtual std::uint64_t resume_offset() = 0;
  // Called when a 2xx answer's head has arrived, before its body: the body that follows starts at `offset`,
  // the resume offset when the server sends the rest, 0 when it sends the whole body (what the sink held is
  // void then). Also called with 0 when the server cannot send the rest: the next attempt asks for all of
  // it. False ends the attempt as a cancelled transfer.
  virtual bool begin(std::uint64_t offset) = 0;
  // The next piece of the body. False ends the attempt as a cancelled transfer; a sink that must stop
  // every attempt raises the cancel flag too.
  virtual bool write(std::string_view piece) = 0;
  // The last byte of the body the sink wants, when it wants a span and not the rest of the body: the
  // attempts then ask for "bytes=<resume offset>-<last>" and take nothing but a 206 answer of exactly those
  // bytes; anything else ends them with `range_refused`.
  virtual std::optional<std::uint64_t> range_last() const { return std::nullopt; }
};

// The same GET with the same retries, the body streamed to `sink` instead of collected in memory, each
// attempt after the first bytes resuming where the sink stands.
Result<void, RetryFailure> get_with_retry(const Client& client, const std::string& url, int retries,
                                          const std::atomic<bool>* cancel, const RetryOptions& options,
                                          BodySink& sink);

}  // namespace dhv::http
