/*
 * Checks the JSON argument of the account command and turns it into one AccountRequest
 * alternative; it also writes replies and transport errors back as JSON. read_request picks the
 * operation, then a Reader takes out its members. After a refusal the Reader's methods return a
 * placeholder and reading goes on, so the result counts only once error() has been tested at the
 * end. Both JSON types pass through the same templates and so meet the same rules.
 */
#include "accounts/account_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace dhv::accounts {
namespace {

// Indexed by the variant's index(), so the order must match the alternatives of AccountRequest:
// index 3 is Email and "email". An alternative inserted there but not here would put wrong names
// in the log or index past the end.
constexpr std::array<std::string_view, 10> kOperationNames{
    "login", "exchange",      "verify",           "email",        "logout", "me",
    "play",  "game_versions", "pending_policies", "accept_policy"};

// Reads the members of one operation object; collects the first refusal.
template <class J>
class Reader {
 public:
  // Holds a reference and a view, so the JSON object and the operation text must outlive the
  // reader; in read_request both do.
  Reader(const J& obj, std::string_view op) : obj_(obj), op_(op) {}

  // An empty string is accepted; a missing member, null or another type is refused.
  std::string text(const char* key) {
    const J* v = required(key);
    if (!v) return {};
    if (!v->is_string()) return refuse(key, "a string");
    return v->template get<std::string>();
  }

  std::optional<std::string> optional_text(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    // The comma drops refuse's empty string, which would otherwise become an optional holding ""
    // rather than no value.
    if (!it->is_string()) return refuse(key, "a string or null"), std::nullopt;
    return it->template get<std::string>();
  }

  bool boolean(const char* key) {
    const J* v = required(key);
    if (!v) return false;
    if (!v->is_boolean()) return refuse(key, "a boolean"), false;
    return v->template get<bool>();
  }

  std::uint64_t unsigned_int(const char* key, std::uint64_t max) {
    const J* v = required(key);
    if (!v) return 0;
    // Negative numbers read as number_integer, fractions and values beyond 64 bits as number_float.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->template get<std::int64_t>() >= 0)) {
      return refuse(key, "a non-negative integer"), 0;
    }
    const auto n = v->template get<std::uint64_t>();
    // Compared in 64 bits before the caller narrows the result: a version of 4294967296 is refused
    // here, while the cast to 32 bits alone would turn it into 0.
    if (n > max) return refuse(key, "an integer in range"), 0;
    return n;
  }

  // The match is exact, so "TOTP" is refused. Email is also the placeholder after a refusal, and
  // the recorded error keeps it from being used.
  TwoFactorMethod method(const char* key) {
    const J* v = required(key);
    if (!v) return TwoFactorMethod::Email;
    if (v->is_string()) {
      const auto& s = v->template get_ref<const std::string&>();
      if (s == "email") return TwoFactorMethod::Email;
      if (s == "totp") return TwoFactorMethod::Totp;
      if (s == "backup") return TwoFactorMethod::Backup;
    }
    return refuse(key, "one of \"email\", \"totp\", \"backup\""), TwoFactorMethod::Email;
  }

  // Every member besides "operation" must be one of `allowed`.
  void only(std::initializer_list<std::string_view> allowed) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (it.key() == "operation") continue;
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
        fail(fmt::format("unknown field `{}` for operation `{}`", it.key(), op_));
      }
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // A null pointer means the error is already recorded, so callers just return their placeholder.
  // A member whose value is JSON null counts as present and is left to the caller's type test.
  const J* required(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      fail(fmt::format("missing field `{}` for operation `{}`", key, op_));
      return nullptr;
    }
    return &*it;
  }
  // The message names the field and the expected type but not the value, which may be a password
  // or token. The empty string returned lets text() pass it straight on.
  std::string refuse(const char* key, std::string_view expected) {
    fail(fmt::format("field `{}` of operation `{}` must be {}", key, op_, expected));
    return {};
  }
  void fail(std::string message) {
    // The first refusal wins. As only() runs before the fields are read, {"operation": "me",
    // "tokn": "x"} is reported as the unknown field `tokn`, not as the missing `token`.
    if (!error_) error_ = std::move(message);
  }

  const J& obj_;
  std::string_view op_;
  std::optional<std::string> error_;
};

template <class J>
Result<AccountRequest, std::string> read_request(const J& value) {
  if (!value.is_object()) return err(std::string("an account request must be a JSON object"));
  auto op_it = value.find("operation");
  if (op_it == value.end()) return err(std::string("missing field `operation`"));
  if (!op_it->is_string()) return err(std::string("field `operation` must be a string"));
  const std::string op = op_it->template get<std::string>();

  Reader<J> r(value, op);
  AccountRequest out;
  if (op == "login") {
    r.only({"email", "password", "version", "remember_me"});
    Login v;
    v.email = r.text("email");
    v.password = r.text("password");
    v.version =
        static_cast<std::uint32_t>(r.unsigned_int("version", std::numeric_limits<std::uint32_t>::max()));
    v.remember_me = r.boolean("remember_me");
    out = std::move(v);
  } else if (op == "exchange") {
    r.only({"token"});
    out = Exchange{r.text("token")};
  } else if (op == "verify") {
    r.only({"challenge_token", "method", "code"});
    Verify v;
    v.challenge_token = r.text("challenge_token");
    v.method = r.method("method");
    v.code = r.text("code");
    out = std::move(v);
  } else if (op == "email") {
    r.only({"challenge_token"});
    out = Email{r.text("challenge_token")};
  } else if (op == "logout") {
    r.only({"token"});
    out = Logout{r.text("token")};
  } else if (op == "me") {
    r.only({"token"});
    out = Me{r.text("token")};
  } else if (op == "play") {
    r.only({"token", "device_id"});
    Play v;
    v.token = r.text("token");
    v.device_id = r.optional_text("device_id");
    out = std::move(v);
  } else if (op == "game_versions") {
    r.only({"token"});
    out = GameVersions{r.text("token")};
  } else if (op == "pending_policies") {
    r.only({"token"});
    out = PendingPolicies{r.text("token")};
  } else if (op == "accept_policy") {
    r.only({"token", "policy_version_id"});
    AcceptPolicy v;
    v.token = r.text("token");
    v.policy_version_id = r.unsigned_int("policy_version_id", std::numeric_limits<std::uint64_t>::max());
    out = std::move(v);
  } else {
    return err(fmt::format("unknown operation `{}`", op));
  }
  // By now out may hold placeholders such as an empty token, so it must not be returned ahead of
  // this test.
  if (r.error()) return err(*r.error());
  return out;
}

}  // namespace

std::string_view method_text(TwoFactorMethod m) {
  switch (m) {
    case TwoFactorMethod::Email:
      return "email";
    case TwoFactorMethod::Totp:
      return "totp";
    case TwoFactorMethod::Backup:
      return "backup";
  }
  // Reached only by a value outside the enumeration. Leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "email";
}

// The view refers to static text, so it stays valid after the request is moved from;
// account_http_request relies on this for its later log lines.
std::string_view operation_name(const AccountRequest& request) {
  return kOperationNames[request.index()];
}

Result<AccountRequest, std::string> read_account_request(const Json& value) {
  return read_request(value);
}
Result<AccountRequest, std::string> read_account_request(const OJson& value) {
  return read_request(value);
}

OJson to_json(const AccountResponse& r) {
  OJson j = OJson::object();
  j["status"] = r.status;
  // A body that was not JSON still yields the member, as "data": null.
  j["data"] = OJson(r.data);
  return j;
}

// An unusable API base, a malformed header and a failed transfer all end in this same value, so
// the interface cannot tell them apart.
AccountTransportError AccountTransportError::unavailable() {
  return {"unavailable", "Unable to connect to the account service. Check your connection and try again."};
}

OJson to_json(const AccountTransportError& e) {
  OJson j = OJson::object();
  j["kind"] = e.kind;
  j["message"] = e.message;
  return j;
}

}  // namespace dhv::accounts
