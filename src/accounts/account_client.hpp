// The account-service client behind the command account_http_request: the one process-wide HTTP client CLIENT
// (built at most once), one attempt per request, and the relay of every HTTP reply as an AccountResponse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accounts/account_http.hpp"
#include "accounts/account_request.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dhv::accounts {

class AccountClient {
 public:
  // Fails when the API base is not https (or plain http to a loopback host) or cannot be parsed.
  static Result<std::shared_ptr<const AccountClient>, AccountTransportError> build(
      AccountClientConfig config);

  const AccountClientConfig& config() const { return config_; }
  // One attempt: no redirect followed, the whole body read (and at most kAccountReplyMaxBytes of it) within
  // the time-out, trusted roots from the build, no Accept-Encoding.
  Result<http::Response, http::Error> send(const AccountHttpRequest& request) const;

 private:
  explicit AccountClient(AccountClientConfig config) : config_(std::move(config)) {}
  AccountClientConfig config_;
  http::Client http_;
};

using ClientOutcome = Result<std::shared_ptr<const AccountClient>, AccountTransportError>;

// The configuration of the shipped client: the build-time account API base and the fixed time-out.
AccountClientConfig default_client_config();

// CLIENT: built from default_client_config() on first use; concurrent first callers wait for that one build.
// A failed build is kept for the life of the process and never retried.
const ClientOutcome& client();

// The command body over CLIENT.
Result<AccountResponse, AccountTransportError> account_http_request(AccountRequest request);
// The same over a given client outcome (tests point it at a loopback service).
Result<AccountResponse, AccountTransportError> account_http_request(const ClientOutcome& client,
                                                                    AccountRequest request);

// Builds the answer from a reply's status and its whole body; the Debug line names the operation only.
AccountResponse read_response(std::string_view operation, std::uint16_t status, std::string_view body);

// The body as one strict JSON value (UTF-8, white space around it allowed), or null.
Json parse_body(std::string_view body);

}  // namespace dhv::accounts
