// Reading a response head as libcurl hands it over, one line at a time (the status line, the header fields,
// the blank line that ends it), and the header values the HTTP layer acts on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace dhv::http::detail {

// The head of the answer being received. A status line starts it over, so the head of an interim answer
// (100 Continue) gives way to the one that follows.
struct ResponseHead {
  long status = 0;
  std::string reason;  // as the status line has it; empty when it has none (HTTP/2)
  Headers headers;     // names in lower case, in arrival order
  bool complete = false;

  // Takes the next line, line end included. True when the line ended the head of an answer that is not an
  // interim one: the head the body follows.
  bool take(std::string_view line);
};

// The first value of a header (name in any case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The announced body length, only when the body is not content-encoded (a decoded body has no known length).
std::optional<std::uint64_t> content_length(const Headers& headers);

// Whether a Content-Range value ("bytes 100-199/200" or "bytes 100-199/*") starts at `from` (and ends at
// `to`, when given).
bool range_starts_at(const std::optional<std::string>& value, std::uint64_t from,
                     std::optional<std::uint64_t> to = std::nullopt);

}  // namespace dhv::http::detail
