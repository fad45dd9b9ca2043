// The fixed mapping from each AccountRequest to one HTTP request under the account API base: method, path,
// query, headers and body bytes. Nothing in a request can change the host or the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_request.hpp"
#include "platform/json.hpp"

namespace dhv::accounts {

inline constexpr std::chrono::seconds kAccountRequestTimeout{10};
// The largest reply body taken from the account service. Its replies are small JSON documents (a session, a
// profile, a list of versions or policies), and a parsed document costs many times its size.
inline constexpr std::uint64_t kAccountReplyMaxBytes = std::uint64_t{4} << 20;
inline constexpr std::string_view kAcceptValue = "application/json, text/plain, */*";

// The settings of the account service's one HTTP client. The shipped program builds it from the build-time
// API base; tests pass a loopback base (and a shorter time-out) to the constructor.
struct AccountClientConfig {
  std::string api_base;  // origin followed by "/api", no slash at the end
  std::chrono::milliseconds timeout = kAccountRequestTimeout;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP request ready to send.
struct AccountHttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // api base + path, then "?" and the encoded query when there is one
  std::string path;    // under the api base
  HeaderList query;    // unencoded name/value pairs, in order
  HeaderList headers;  // in the order they are sent
  std::string body;    // empty for GET
  // A header value the HTTP client cannot carry (a byte below 32 other than tab, or 127): sending fails at
  // once.
  bool malformed = false;
};

// POST to api base + path with "Content-Type: application/json" and the compact, key-sorted JSON text of
// `body`.
AccountHttpRequest post(const AccountClientConfig& client, std::string_view path, const Json& body);

// Applies the operation table and adds the Accept header last.
AccountHttpRequest build_request(const AccountClientConfig& client, AccountRequest&& request);

// application/x-www-form-urlencoded serialisation of one name or value (bytes of UTF-8 text).
std::string form_urlencode(std::string_view text);

}  // namespace dhv::accounts
