#include "accounts/account_client.hpp"

#include <mutex>

#include "dhv/build_config.hpp"
#include "platform/log.hpp"

namespace dhv::accounts {
namespace {

// "Some(n)" when data is an object whose "status" is a non-negative integer, else "None".
std::string api_status(const Json& data) {
  if (data.is_object()) {
    auto it = data.find("status");
    if (it != data.end()) {
      if (it->is_number_unsigned()) return fmt::format("Some({})", it->get<std::uint64_t>());
      if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return fmt::format("Some({})", it->get<std::int64_t>());
      }
    }
  }
  return "None";
}

}  // namespace

Result<std::shared_ptr<const AccountClient>, AccountTransportError> AccountClient::build(
    AccountClientConfig config) {
  if (!http::check_url(config.api_base, http::SchemePolicy::HttpsOrLoopbackHttp)) {
    return err(AccountTransportError::unavailable());
  }
  return std::shared_ptr<const AccountClient>(new AccountClient(std::move(config)));
}

Result<http::Response, http::Error> AccountClient::send(const AccountHttpRequest& wire) const {
  http::Request r;
  r.method = wire.method;
  r.url = wire.url;
  r.headers = wire.headers;
  // libcurl leaves out a header whose value is only blanks (a token of spaces would arrive as no
  // authorization at all). Sent empty it arrives as the same field value: HTTP strips the blanks around a
  // value.
  for (auto& header : r.headers) {
    if (header.second.find_first_not_of(" \t") == std::string::npos) header.second.clear();
  }
  r.body = wire.body;
  r.timeout = config_.timeout;
  r.connect_timeout = config_.timeout;
  r.follow_redirects = false;
  r.scheme_policy = http::SchemePolicy::HttpsOrLoopbackHttp;
  r.accept_encoding = false;  // no header of the program's own
  r.max_body_bytes = kAccountReplyMaxBytes;
  return http_.perform(r);
}

AccountClientConfig default_client_config() {
  return AccountClientConfig{std::string(build_config::origins().account_origin) + "/api",
                             kAccountRequestTimeout};
}

const ClientOutcome& client() {
  static std::once_flag once;
  static std::optional<ClientOutcome> CLIENT;
  std::call_once(once, [] { CLIENT.emplace(AccountClient::build(default_client_config())); });
  return *CLIENT;
}

Json parse_body(std::string_view body) {
  // A byte-order mark is not part of a JSON text. Neither is a raw NUL anywhere, but the parser takes one as
  // the end of its input and would accept whatever stands before it.
  // A reply nested beyond MAX_JSON_DEPTH is refused like any other invalid one: it is copied and walked
  // later.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos ||
      json_nests_deeper_than(body)) {
    return nullptr;
  }
  Json data = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  return data.is_discarded() ? Json(nullptr) : data;
}

AccountResponse read_response(std::string_view operation, std::uint16_t status, std::string_view body) {
  AccountResponse response{status, parse_body(body)};
  if (log::enabled(log::Level::Debug)) {
    log::debug(log::kAccount, "Account service {}: HTTP {}, API status {}", operation, status,
               api_status(response.data));
  }
  return response;
}

Result<AccountResponse, AccountTransportError> account_http_request(const ClientOutcome& outcome,
                                                                    AccountRequest request) {
  const std::string_view operation = operation_name(request);
  if (!outcome) return err(outcome.error());
  const AccountHttpRequest wire = build_request(outcome.value()->config(), std::move(request));
  if (wire.malformed) {
    log::warn(log::kAccount, "Account service {}: connection unavailable", operation);
    return err(AccountTransportError::unavailable());
  }
  auto reply = outcome.value()->send(wire);
  if (!reply) {
    // Once the reply head has arrived the failure is in reading the body, which is not logged. The underlying
    // error is never logged nor returned: its text can carry the URL, and with it a token.
    if (!reply.error().response_started) {
      log::warn(log::kAccount, "Account service {}: connection unavailable", operation);
    }
    return err(AccountTransportError::unavailable());
  }
  return read_response(operation, static_cast<std::uint16_t>(reply->status), reply->body);
}

Result<AccountResponse, AccountTransportError> account_http_request(AccountRequest request) {
  return account_http_request(client(), std::move(request));
}

}  // namespace dhv::accounts
