// The account command's mapping of each operation onto the service's HTTP requests, and header tokens with
// control bytes marked before anything is sent.
#include "accounts/account_http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dhv::accounts {
namespace {

// Checks how a parsed account request becomes a method, URL, header list and body, with no client
// or service involved. Each test passes JSON through the request reader and then build_request,
// using one fixed base address, and inspects the returned value. The first test compares complete
// requests for each operation, and the second looks only at the malformed flag, which depends on
// both the token and where the operation puts it.
const AccountClientConfig kClient{"https://accounts.test/api"};

// The JSON must be acceptable to the reader, since value() is taken unchecked.
AccountHttpRequest build(const char* json) {
  return build_request(kClient, read_account_request(Json::parse(json)).value());
}

TEST(AccountHttp, EachOperation) {
  struct Case {
    const char* request;
    const char* method;
    const char* url;
    HeaderList headers;
    const char* body;
  };
  const HeaderList post_headers{{"Content-Type", "application/json"}, {"Accept", std::string(kAcceptValue)}};
  const Case cases[] = {
      {R"({"version":7,"remember_me":true,"password":"p\"w\n","email":"\u00e9@x","operation":"login"})",
       "POST", "https://accounts.test/api/account/login", post_headers,
       "{\"email\":\"\u00e9@x\",\"password\":\"p\\\"w\\n\",\"remember_me\":true,\"version\":7}"},
      {R"({"operation":"exchange","token":"tok"})", "POST", "https://accounts.test/api/account/login",
       post_headers, R"({"email":"launcher","password":"tok","renew":true})"},
      {R"({"operation":"verify","code":"123","method":"totp","challenge_token":"ch"})", "POST",
       "https://accounts.test/api/account/login/2fa", post_headers,
       R"({"challenge_token":"ch","code":"123","method":"totp"})"},
      {R"({"operation":"email","challenge_token":"ch"})", "POST",
       "https://accounts.test/api/account/login/2fa/email", post_headers, R"({"challenge_token":"ch"})"},
      {R"({"operation":"logout","token":"a\nb"})", "POST", "https://accounts.test/api/account/logout",
       post_headers, R"({"token":"a\nb"})"},
      {R"({"operation":"me","token":""})",
       "GET",
       "https://accounts.test/api/account/me",
       {{"authorization", ""}, {"Accept", std::string(kAcceptValue)}},
       ""},
      {R"({"operation":"play","token":"tok","device_id":" \u3000dev id\n"})",
       "GET",
       "https://accounts.test/api/account/me?launcher_play=true&device_id=dev+id",
       {{"authorization", "tok"}, {"Accept", std::string(kAcceptValue)}},
       ""},
      {R"({"operation":"play","token":"tok","device_id":" \t"})",
       "GET",
       "https://accounts.test/api/account/me?launcher_play=true",
       {{"authorization", "tok"}, {"Accept", std::string(kAcceptValue)}},
       ""},
      {R"({"operation":"game_versions","token":"a+b/c=d \u00e9~"})",
       "GET",
       "https://accounts.test/api/game/versions?token=a%2Bb%2Fc%3Dd+%C3%A9%7E",
       {{"Accept", std::string(kAcceptValue)}},
       ""},
      {R"({"operation":"pending_policies","token":"tok"})",
       "GET",
       "https://accounts.test/api/account/policies",
       {{"authorization", "tok"}, {"Accept", std::string(kAcceptValue)}},
       ""},
      {R"({"operation":"accept_policy","token":"tok","policy_version_id":18446744073709551615})", "POST",
       "https://accounts.test/api/account/policies/accept", post_headers,
       R"({"policy_version_id":18446744073709551615,"token":"tok"})"},
  };
  for (const auto& c : cases) {
    AccountHttpRequest r = build(c.request);
    EXPECT_EQ(r.method, c.method) << c.request;
    EXPECT_EQ(r.url, c.url) << c.request;
    EXPECT_EQ(r.headers, c.headers) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    // This also holds for the logout token with a newline, because there it is escaped inside the
    // JSON body.
    EXPECT_FALSE(r.malformed) << c.request;
  }
}

TEST(AccountHttp, ControlBytesInAHeaderTokenMarkTheRequest) {
  for (const char* op : {"me", "play", "pending_policies"}) {
    // The doubled backslashes leave JSON escapes in the text, so the control byte first appears
    // when the JSON is parsed. NUL and DEL are covered as well as the line breaks.
    for (const char* token : {"a\\nb", "a\\rb", "a\\u0000b", "a\\u007fb"}) {
      auto json = fmt::format(R"({{"operation":"{}","token":"{}"}})", op, token);
      EXPECT_TRUE(build(json.c_str()).malformed) << json;
    }
  }
  // Tab is the control byte a header value may contain, so it does not mark the request.
  EXPECT_FALSE(build(R"({"operation":"me","token":"a\tb"})").malformed);
  // A newline is accepted here because game_versions sends its token in the query and not in a
  // header.
  EXPECT_FALSE(build(R"({"operation":"game_versions","token":"a\nb"})").malformed);
}

}  // namespace
}  // namespace dhv::accounts
