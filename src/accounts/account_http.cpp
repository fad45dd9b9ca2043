/*
 * Turns a typed account request into the method, URL, headers and body text that the account
 * client sends. build_request picks one branch per variant alternative, and that branch goes
 * through get, authorized_get or post; the Accept header and the check of header values then
 * follow in one place for all of them. Nothing here does I/O or keeps state, so a request that
 * cannot be sent is reported only through the malformed flag, which the caller has to test before
 * sending.
 */
#include "accounts/account_http.hpp"

#include <type_traits>

#include "accounts/unicode_trim.hpp"

namespace dhv::accounts {
namespace {

// CR and LF are refused, so a token cannot end its header line and begin another. Bytes from 128
// up pass because c is unsigned; as a signed char they would be negative and fail the test against
// 32.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// The path is appended as it stands, so it must need no escaping; only the query is encoded. A
// token of "a b&c" gives "?token=a+b%26c".
AccountHttpRequest get(const AccountClientConfig& client, std::string_view path, HeaderList query = {}) {
  AccountHttpRequest r;
  r.method = "GET";
  r.path = std::string(path);
  r.url = client.api_base + r.path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    r.url += i == 0 ? "?" : "&";
    r.url += form_urlencode(query[i].first) + "=" + form_urlencode(query[i].second);
  }
  r.query = std::move(query);
  return r;
}

// The token goes into the header exactly as given, with no scheme word in front of it.
AccountHttpRequest authorized_get(const AccountClientConfig& client, std::string_view path, std::string token,
                                  HeaderList query = {}) {
  AccountHttpRequest r = get(client, path, std::move(query));
  r.headers.emplace_back("authorization", std::move(token));
  return r;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9". The
      // unsigned type keeps both table indexes within 0 to 15.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

AccountHttpRequest post(const AccountClientConfig& client, std::string_view path, const Json& body) {
  AccountHttpRequest r;
  r.method = "POST";
  r.path = std::string(path);
  r.url = client.api_base + r.path;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = dump_json(body);
  return r;
}

AccountHttpRequest build_request(const AccountClientConfig& client, AccountRequest&& request) {
  // The visitor moves strings out of the request, so the caller must take what it still needs,
  // such as the operation name, beforehand.
  AccountHttpRequest r = std::visit(
      [&](auto&& op) -> AccountHttpRequest {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Login>) {
          return post(client, "/account/login",
                      Json{{"email", std::move(op.email)},
                           {"password", std::move(op.password)},
                           {"remember_me", op.remember_me},
                           {"version", op.version}});
        } else if constexpr (std::is_same_v<T, Exchange>) {
          return post(client, "/account/login",
                      Json{{"email", "launcher"}, {"password", std::move(op.token)}, {"renew", true}});
        } else if constexpr (std::is_same_v<T, Verify>) {
          return post(client, "/account/login/2fa",
                      Json{{"challenge_token", std::move(op.challenge_token)},
                           {"code", std::move(op.code)},
                           {"method", method_text(op.method)}});
        } else if constexpr (std::is_same_v<T, Email>) {
          return post(client, "/account/login/2fa/email",
                      Json{{"challenge_token", std::move(op.challenge_token)}});
        } else if constexpr (std::is_same_v<T, Logout>) {
          return post(client, "/account/logout", Json{{"token", std::move(op.token)}});
        } else if constexpr (std::is_same_v<T, Me>) {
          return authorized_get(client, "/account/me", std::move(op.token));
        } else if constexpr (std::is_same_v<T, Play>) {
          HeaderList query{{"launcher_play", "true"}};
          // An absent device_id and one that trims to nothing both leave the parameter out.
          if (op.device_id) {
            const std::string_view trimmed = trim_unicode_whitespace(*op.device_id);
            if (!trimmed.empty()) query.emplace_back("device_id", std::string(trimmed));
          }
          return authorized_get(client, "/account/me", std::move(op.token), std::move(query));
        } else if constexpr (std::is_same_v<T, GameVersions>) {
          // Here the token is part of the URL, so the URL must not be logged.
          return get(client, "/game/versions", {{"token", std::move(op.token)}});
        } else if constexpr (std::is_same_v<T, PendingPolicies>) {
          return authorized_get(client, "/account/policies", std::move(op.token));
        } else {
          // An alternative added to AccountRequest without its own branch stops the build here
          // instead of being sent as a policy acceptance.
          static_assert(std::is_same_v<T, AcceptPolicy>);
          return post(client, "/account/policies/accept",
                      Json{{"policy_version_id", op.policy_version_id}, {"token", std::move(op.token)}});
        }
      },
      std::move(request));
  r.headers.emplace_back("Accept", std::string(kAcceptValue));
  // Runs once every header is in place, so the token in "authorization" is covered too.
  for (const auto& [name, value] : r.headers) {
    if (!header_value_ok(value)) r.malformed = true;
  }
  return r;
}

}  // namespace dhv::accounts
