// fetch_rss: one HTTP GET of an outside document (news feed, patch notes, launcher status) answered as
// decoded text, through HTTP_CLIENT, the process-wide client of this command.
#pragma once

#include <chrono>
#include <string>

#include "platform/result.hpp"

namespace dhv::shell {

inline constexpr std::chrono::milliseconds kFetchTimeout{10'000};

// The decoded body, or the error chain's text. Only http and https URLs are fetched; anything else fails
// before a request is sent. `timeout` covers the whole exchange.
Result<std::string, std::string> fetch_rss(const std::string& url,
                                           std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace dhv::shell
