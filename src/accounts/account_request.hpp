// The records that cross the IPC boundary of the account command: AccountRequest (ten operations, read
// strictly from the interface's JSON), AccountResponse and AccountTransportError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dhv::accounts {

enum class TwoFactorMethod { Email, Totp, Backup };
std::string_view method_text(TwoFactorMethod m);  // "email", "totp", "backup"

struct Login {
  std::string email;
  std::string password;
  std::uint32_t version = 0;
  bool remember_me = false;
};
struct Exchange {
  std::string token;
};
struct Verify {
  std::string challenge_token;
  TwoFactorMethod method = TwoFactorMethod::Email;
  std::string code;
};
struct Email {
  std::string challenge_token;
};
struct Logout {
  std::string token;
};
struct Me {
  std::string token;
};
struct Play {
  std::string token;
  std::optional<std::string> device_id;  // kept as sent; trimmed when the request is built
};
struct GameVersions {
  std::string token;
};
struct PendingPolicies {
  std::string token;
};
struct AcceptPolicy {
  std::string token;
  std::uint64_t policy_version_id = 0;
};

using AccountRequest = std::variant<Login, Exchange, Verify, Email, Logout, Me, Play, GameVersions,
                                    PendingPolicies, AcceptPolicy>;

// The operation text ("login" ... "accept_policy"): the only request detail that may reach a log line.
std::string_view operation_name(const AccountRequest& request);

// Strict reading of the command argument: the exact operation text, only that operation's members, every
// required field present, exact JSON types and integer ranges. The error says what was refused (never a
// field's value).
Result<AccountRequest, std::string> read_account_request(const Json& value);
Result<AccountRequest, std::string> read_account_request(const OJson& value);

// The answer for every HTTP reply: {"status", "data"} in this order.
struct AccountResponse {
  std::uint16_t status = 0;
  Json data;  // the body as parsed (objects keep sorted keys); null when the body is not JSON
};
OJson to_json(const AccountResponse& r);

// The command's only error value; both texts are fixed.
struct AccountTransportError {
  std::string kind;
  std::string message;
  static AccountTransportError unavailable();
};
OJson to_json(const AccountTransportError& e);

}  // namespace dhv::accounts
