// fetch_rss: one HTTP GET of an outside document (news feed, patch notes, launcher status) answered as
// decoded text, through HTTP_CLIENT, the process-wide client of this command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace dhv::shell {

inline constexpr std::chrono::milliseconds kFetchTimeout{10'000};
// The largest body taken, counted after gzip or Brotli decoding: a news feed or a status document of the
// account service is far smaller, and the whole text is handed to the interface at once.
inline constexpr std::uint64_t kFetchMaxBytes = std::uint64_t{8} << 20;

// The decoded body, or the error chain's text. Only http and https URLs are fetched; anything else fails
// before a request is sent. `timeout` covers the whole exchange, decoding included; a body of more than
// kFetchMaxBytes is an error.
Result<std::string, std::string> fetch_rss(const std::string& url,
                                           std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace dhv::shell
