// fetch_rss: one HTTP GET of an outside document (news feed, patch notes, launcher status) answered as
// decoded text, through HTTP_CLIENT, the process-wide client of this command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace dhv::shell {

inline constexpr std::chrono::milliseconds kFetchTimeout{10'000};
// The largest body taken, counted after gzip or Brotli decoding: a news feed or a status document of the
// account service is far smaller, and the whole text is handed to the interface at once.
inline constexpr std::uint64_t kFetchMaxBytes = std::uint64_t{2} << 20;
// Outside fetches in flight at once; further calls wait for a turn.
inline constexpr std::size_t kFetchesInFlight = 4;

// Why a fetch failed, beside the text the interface is answered with.
struct FetchError {
  enum class Kind {
    BadUrl,     // not an http or https URL (given or redirected to)
    Status,     // the server answered 4xx or 5xx
    TimedOut,   // the time limit ran out, also while the call waited for its turn
    Cancelled,  // the launcher is closing
    Other,      // no connection, a body too large or undecodable, and the like
  };
  Kind kind = Kind::Other;
  long status = 0;  // Status: the HTTP status
  std::string message;
};

// The decoded body, or the error with the error chain's text. Only http and https URLs are fetched; anything
// else fails before a request is sent. `timeout` covers the whole exchange, decoding included; a body of more
// than kFetchMaxBytes is an error.
Result<std::string, FetchError> fetch_rss(const std::string& url,
                                          std::chrono::milliseconds timeout = kFetchTimeout);

// fetch_rss within what is left of a time limit that ends at `deadline`: a call whose time ran out while it
// waited for its turn fails with a time-out and sends nothing.
Result<std::string, FetchError> fetch_rss_until(const std::string& url,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace dhv::shell
