// Reading the page's account requests (each operation accepted, anything else refused) and the key order of
// the records sent back.
#include "accounts/account_request.hpp"

#include <gtest/gtest.h>

namespace dhv::accounts {
namespace {

// Turns JSON text into a request through read_account_request, so the tests start from the text a
// page would send. The first test checks which request type each accepted text becomes, the second
// that misshapen texts are turned down, and the last how records are written back as JSON.
Result<AccountRequest, std::string> read(const char* text) {
  // The text is parsed before the reader sees it, so a row in either table must be well-formed
  // JSON. A refusal then concerns the shape of the request, not its syntax.
  return read_account_request(Json::parse(text));
}

TEST(AccountRequestReading, AcceptsEachOperation) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"operation":"login","email":"a@b","password":"p","version":3,"remember_me":true})", "login"},
      {R"({"operation":"exchange","token":"t"})", "exchange"},
      {R"({"operation":"verify","challenge_token":"c","method":"backup","code":"1"})", "verify"},
      {R"({"operation":"email","challenge_token":"c"})", "email"},
      {R"({"operation":"logout","token":"t"})", "logout"},
      {R"({"operation":"me","token":""})", "me"},
      {R"({"operation":"play","token":"t","device_id":null})", "play"},
      {R"({"operation":"play","token":"t"})", "play"},
      {R"({"operation":"game_versions","token":"t"})", "game_versions"},
      {R"({"operation":"pending_policies","token":"t"})", "pending_policies"},
      {R"({"operation":"accept_policy","token":"t","policy_version_id":18446744073709551615})",
       "accept_policy"},
  };
  for (const auto& [text, op] : cases) {
    auto r = read(text);
    // Stops the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(operation_name(*r), op);
  }
  // 4294967295 is the largest 32-bit unsigned value. The refused table holds 4294967296, one above
  // it.
  auto login = std::get<Login>(*read(R"({"operation":"login","email":"e","password":"p","version":4294967295,
                                        "remember_me":false})"));
  EXPECT_EQ(login.version, 4294967295u);
  // These checks pick rows by position: 10 is accept_policy, 6 is play with a null device_id and 2
  // is verify. A row inserted higher up shifts them, and std::get throws when the request is of
  // another type.
  EXPECT_EQ(std::get<AcceptPolicy>(*read(cases[10].first)).policy_version_id, 18446744073709551615ull);
  EXPECT_EQ(std::get<Play>(*read(cases[6].first)).device_id, std::nullopt);
  EXPECT_EQ(std::get<Verify>(*read(cases[2].first)).method, TwoFactorMethod::Backup);
}

TEST(AccountRequestReading, RefusesWhatDoesNotFit) {
  // Near misses of accepted texts: 1.0 is refused although its value is whole, and "TOTP" because
  // method names are matched by case.
  const char* refused[] = {
      R"([])",
      R"({"token":"t"})",
      R"({"operation":"Me","token":"t"})",
      R"({"operation":"whoami","token":"t"})",
      R"({"operation":7})",
      R"({"operation":"me","token":"t","extra":1})",
      R"({"operation":"me"})",
      R"({"operation":"me","token":5})",
      R"({"operation":"login","email":"e","password":"p","version":4294967296,"remember_me":true})",
      R"({"operation":"login","email":"e","password":"p","version":-1,"remember_me":true})",
      R"({"operation":"login","email":"e","password":"p","version":1.0,"remember_me":true})",
      R"({"operation":"login","email":"e","password":"p","version":1,"remember_me":"true"})",
      R"({"operation":"verify","challenge_token":"c","method":"TOTP","code":"1"})",
      R"({"operation":"verify","challenge_token":"c","method":"sms","code":"1"})",
      R"({"operation":"play","token":"t","device_id":3})",
      R"({"operation":"accept_policy","token":"t","policy_version_id":18446744073709551616})",
  };
  for (const char* text : refused) EXPECT_FALSE(read(text)) << text;
}

TEST(AccountRecords, JsonKeyOrder) {
  // Keys inside data come out sorted at both depths, while the outer record keeps status before
  // data, which is not alphabetical.
  AccountResponse r{401, Json::parse(R"({"zeta":1,"alpha":{"b":2,"a":1},"status":1})")};
  EXPECT_EQ(dump_json(to_json(r)), R"({"status":401,"data":{"alpha":{"a":1,"b":2},"status":1,"zeta":1}})");
  EXPECT_EQ(
      dump_json(to_json(AccountTransportError::unavailable())),
      R"({"kind":"unavailable","message":"Unable to connect to the account service. Check your connection )"
      R"(and try again."})");
}

}  // namespace
}  // namespace dhv::accounts
