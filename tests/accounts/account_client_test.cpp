// The account-service client on the wire: the exact request of each operation, every reply relayed, and
// time-outs, unreachable services and unsafe header tokens that end in a clear error.
#include "accounts/account_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dhv/build_config.hpp"
#include "dhv/ca_bundle.hpp"
#include "platform/log.hpp"
#include "support/fake_account_service.hpp"
#include "support/log_capture.hpp"

namespace dhv::accounts {
namespace {

using dhv::test::FakeAccountService;
using dhv::test::ScriptedReply;

// Runs the account client against a fake HTTP service in the same process and checks what crossed
// the wire and what was logged. The fixture starts the service, builds a client from its address
// and captures the log. Most tests queue a scripted reply or take the default one, make a call,
// then compare the recorded request, the returned value and the log lines. Others replace the
// fixture's client with one aimed at a raw capture, an unused port or an unusable base address.
// The last test stands outside the fixture and looks at the process-wide client.
class AccountClientTest : public ::testing::Test {
 protected:
  // Returns the build outcome unopened, so a test can pass a failed build straight to
  // account_http_request and see how the call answers.
  ClientOutcome client_for(std::string api_base, std::chrono::milliseconds timeout = kAccountRequestTimeout) {
    return AccountClient::build(AccountClientConfig{std::move(api_base), timeout});
  }
  // Takes the same JSON form the command receives, so reading the request is exercised along with
  // sending it. The JSON must be a request the reader accepts, since value() is taken without a
  // check.
  Result<AccountResponse, AccountTransportError> call(const char* request_json) {
    return account_http_request(client, read_account_request(Json::parse(request_json)).value());
  }

  // Declared before the client because members are initialised in order and the client's
  // initialiser asks the service for its address.
  FakeAccountService service;
  ClientOutcome client = client_for(service.api_base());
  test::LogCapture capture;
};

TEST_F(AccountClientTest, RawRequestOfEachOperation) {
  struct Case {
    const char* request;
    const char* method;
    const char* target;
    const char* body;
    // An empty optional demands that the header be absent, which is different from present with an
    // empty value. Logins, logout and policy acceptance carry the token in the body and
    // game_versions carries it in the query, so none of them may send it as a header too.
    std::optional<std::string> authorization;
  };
  // Some inputs list their keys out of order on purpose: the login body must still come out as
  // email, password, remember_me, version. The device id "  ab cd  " loses its outer blanks and
  // keeps the inner one as a plus sign, giving ab+cd, and without a device id the parameter is
  // left out altogether.
  const Case cases[] = {
      {R"({"operation":"login","remember_me":false,"version":12,"password":"p w\u00e9","email":"a@b.c"})",
       "POST", "/api/account/login",
       "{\"email\":\"a@b.c\",\"password\":\"p w\u00e9\",\"remember_me\":false,\"version\":12}", std::nullopt},
      {R"({"operation":"exchange","token":"tok"})", "POST", "/api/account/login",
       R"({"email":"launcher","password":"tok","renew":true})", std::nullopt},
      {R"({"operation":"verify","challenge_token":"c","method":"email","code":"123456"})", "POST",
       "/api/account/login/2fa", R"({"challenge_token":"c","code":"123456","method":"email"})", std::nullopt},
      {R"({"operation":"email","challenge_token":"c"})", "POST", "/api/account/login/2fa/email",
       R"({"challenge_token":"c"})", std::nullopt},
      {R"({"operation":"logout","token":"line\nbreak"})", "POST", "/api/account/logout",
       R"({"token":"line\nbreak"})", std::nullopt},
      {R"({"operation":"me","token":"tok"})", "GET", "/api/account/me", "", "tok"},
      {R"({"operation":"play","token":"tok","device_id":"  ab cd  "})", "GET",
       "/api/account/me?launcher_play=true&device_id=ab+cd", "", "tok"},
      {R"({"operation":"play","token":"tok"})", "GET", "/api/account/me?launcher_play=true", "", "tok"},
      {R"({"operation":"game_versions","token":"a+b/c"})", "GET", "/api/game/versions?token=a%2Bb%2Fc", "",
       std::nullopt},
      {R"({"operation":"pending_policies","token":"tok"})", "GET", "/api/account/policies", "", "tok"},
      {R"({"operation":"accept_policy","token":"tok","policy_version_id":42})", "POST",
       "/api/account/policies/accept", R"({"policy_version_id":42,"token":"tok"})", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.request)) << c.request;
    const auto r = service.last_request();
    EXPECT_EQ(r.method, c.method) << c.request;
    EXPECT_EQ(r.target, c.target) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.header("authorization"), c.authorization) << c.request;
    EXPECT_EQ(r.header("Accept"), "application/json, text/plain, */*") << c.request;
    EXPECT_EQ(r.header_count("Accept"), 1u);
    EXPECT_EQ(r.header("Content-Type"),
              r.method == "POST" ? std::optional<std::string>("application/json") : std::nullopt)
        << c.request;
    EXPECT_EQ(r.header("User-Agent"), std::nullopt) << c.request;
  }
  // One recorded request per case shows that no operation sends a second request or repeats its
  // first.
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

TEST_F(AccountClientTest, RawBytesOfAGetWithAnEmptyToken) {
  // A token of blanks still sends the header; its value reads as empty once HTTP strips the blanks.
  for (const char* token : {"", " \t "}) {
    // A new capture for each token keeps the bytes of one request apart from those of the next.
    // Raw bytes are needed here because a parsed header could not show exactly how an empty value
    // is written.
    dhv::test::RawRequestCapture raw;
    ASSERT_TRUE(account_http_request(client_for(raw.api_base()), Me{token}));
    const std::string bytes = raw.bytes();
    EXPECT_TRUE(bytes.starts_with("GET /api/account/me HTTP/1.1\r\n")) << bytes;
    EXPECT_NE(bytes.find("\r\nauthorization:\r\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\r\nAccept: application/json, text/plain, */*\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("User-Agent"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("Content-Type"), std::string::npos) << bytes;
    // Ending on the blank line that closes the headers means the GET carries no body.
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n")) << bytes;
  }
}

TEST_F(AccountClientTest, EveryReplyIsRelayed) {
  struct Case {
    ScriptedReply reply;
    const char* answer;
    // The status found inside the reply's JSON, in the form the log line prints it. Only a
    // non-negative whole number counts: "0", -1 and 1.5 are still relayed in the data but logged
    // as None.
    const char* api_status;
  };
  // Built with the JSON helper and then relabelled, so that a gateway's error page is covered: its
  // status is kept and its data becomes null.
  ScriptedReply html = ScriptedReply::json(502, "<html><body>Bad gateway</body></html>");
  html.content_type = "text/html";
  // A body that is not exactly one JSON value gives null data but still counts as an answer,
  // whatever its status. Object keys come back sorted, and of a repeated key the last one wins, so
  // status 1 then 7 reads as 7. The body with the NUL is given its length of 14 because a plain C
  // string would stop after the 12 bytes of {"status":0}, which is valid JSON and would hide the
  // bytes that follow.
  const Case cases[] = {
      {ScriptedReply::json(200, R"({"b":[1,2.5,-3],"a":{"y":null,"x":"\u00e9"},"status":0})"),
       R"({"status":200,"data":{"a":{"x":"é","y":null},"b":[1,2.5,-3],"status":0}})", "Some(0)"},
      {ScriptedReply::json(401, R"( {"status":1,"status":7} )"), R"({"status":401,"data":{"status":7}})",
       "Some(7)"},
      {html, R"({"status":502,"data":null})", "None"},
      {ScriptedReply::json(204, ""), R"({"status":204,"data":null})", "None"},
      {ScriptedReply::redirect(302, "/api/elsewhere"), R"({"status":302,"data":null})", "None"},
      {ScriptedReply::redirect(301, "http://127.0.0.1:1/x"), R"({"status":301,"data":null})", "None"},
      {ScriptedReply::json(200, "[]"), R"({"status":200,"data":[]})", "None"},
      {ScriptedReply::json(500, R"({"status":"0"})"), R"({"status":500,"data":{"status":"0"}})", "None"},
      {ScriptedReply::json(400, R"({"status":-1})"), R"({"status":400,"data":{"status":-1}})", "None"},
      {ScriptedReply::json(400, R"({"status":1.5})"), R"({"status":400,"data":{"status":1.5}})", "None"},
      {ScriptedReply::json(200, R"({"status":18446744073709551615})"),
       R"({"status":200,"data":{"status":18446744073709551615}})", "Some(18446744073709551615)"},
      {ScriptedReply::json(200, R"({"a":1} trailing)"), R"({"status":200,"data":null})", "None"},
      {ScriptedReply::json(200, "\xEF\xBB\xBF{}"), R"({"status":200,"data":null})", "None"},
      {ScriptedReply::json(200, std::string("{\"status\":0}\0x", 14)), R"({"status":200,"data":null})",
       "None"},
      // 100,000 levels deep: refused as invalid rather than copied and walked recursively.
      {ScriptedReply::json(200, std::string(100000, '[') + std::string(100000, ']')),
       R"({"status":200,"data":null})", "None"},
  };
  for (const auto& c : cases) {
    service.push_reply(c.reply);
    // The service keeps its requests across the loop, so each case compares with the count taken
    // just before its call. Following the redirect to /api/elsewhere would come back to this same
    // service and raise the count by two.
    const auto before = service.requests().size();
    auto r = call(R"({"operation":"me","token":"secret-token"})");
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(dump_json(to_json(*r)), c.answer);
    EXPECT_EQ(service.requests().size(), before + 1) << "a redirect must not be followed";
    // Taking the lines also empties the capture, which lets every case expect exactly one.
    // Matching the whole message also proves that the token is not in it.
    auto logs = capture.take();
    ASSERT_EQ(logs.size(), 1u) << c.answer;
    EXPECT_EQ(logs[0].level, log::Level::Debug);
    EXPECT_EQ(logs[0].target, "dhv_patcher_app_lib::account");
    EXPECT_EQ(logs[0].message,
              fmt::format("Account service me: HTTP {}, API status {}", c.reply.status, c.api_status));
  }
}

TEST_F(AccountClientTest, UnreachableServiceIsUnavailableWithOneWarnLine) {
  auto unreachable = client_for(fmt::format("http://127.0.0.1:{}/api", FakeAccountService::unused_port()));
  auto r = account_http_request(unreachable, Logout{"secret-token"});
  ASSERT_FALSE(r);
  // Comparing the serialised errors covers every field the page would receive, not just the kind.
  EXPECT_EQ(dump_json(to_json(r.error())), dump_json(to_json(AccountTransportError::unavailable())));
  auto logs = capture.take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Warn);
  EXPECT_EQ(logs[0].message, "Account service logout: connection unavailable");
}

TEST_F(AccountClientTest, HeaderTokenWithControlBytesIsNeverSent) {
  for (const char* op : {"me", "play", "pending_policies"}) {
    // The doubled braces are fmt's escape for single ones. The raw string leaves \r\n as JSON
    // escapes, which become real CR and LF bytes when call parses the text.
    auto json = fmt::format(R"({{"operation":"{}","token":"a\r\nX-Injected: 1"}})", op);
    auto r = call(json.c_str());
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().kind, "unavailable");
    auto logs = capture.take();
    ASSERT_EQ(logs.size(), 1u);
    // The caller and the log see the same result as for an unreachable service, although the
    // request was stopped before sending, as the empty request list after the loop confirms.
    EXPECT_EQ(logs[0].message, fmt::format("Account service {}: connection unavailable", op));
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountClientTest, SlowBodyHitsTheTotalTimeOut) {
  // The limit of 400 ms is far below the 5 s body delay, and the 4 s bound below lies between
  // them: it leaves room for a slow machine yet fails if the client waits for the body.
  auto quick = client_for(service.api_base(), std::chrono::milliseconds(400));
  ScriptedReply slow = ScriptedReply::json(200, R"({"status":0})");
  slow.body_delay = std::chrono::seconds(5);
  service.push_reply(slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = account_http_request(quick, Me{"tok"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "unavailable");
  EXPECT_TRUE(capture.take().empty()) << "a failure while reading the body is not logged";
}

TEST_F(AccountClientTest, CallsInFlightTogetherShareTheClient) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Results go into an atomic counter and are checked only after every join.
    threads.emplace_back([&, i] {
      if (account_http_request(client, GameVersions{std::to_string(i)})) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(service.requests().size(), 8u);
}

TEST_F(AccountClientTest, UnbuildableClientAnswersAtOnce) {
  for (const char* base : {"http://accounts.example/api", "ftp://127.0.0.1/api", "not a url"}) {
    auto failed = client_for(base);
    ASSERT_FALSE(failed) << base;
    auto r = account_http_request(failed, Me{"tok"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, AccountTransportError::unavailable().message);
  }
  EXPECT_TRUE(capture.take().empty());
  EXPECT_TRUE(client_for("https://accounts.example/api"));
}

// A plain TEST, because inside the fixture the name client would mean its member and hide the
// function called here.
TEST(AccountClientShipped, OneClientFromTheBuildConfiguration) {
  const ClientOutcome& first = client();
  ASSERT_TRUE(first) << "the shipped API base must be https";
  // The same address on a second call shows that one shared outcome is handed out, not a new
  // client each time.
  EXPECT_EQ(&client(), &first);
  EXPECT_EQ(first.value()->config().api_base, std::string(build_config::origins().account_origin) + "/api");
  EXPECT_EQ(first.value()->config().timeout, std::chrono::seconds(10));
  // The trusted roots travel inside the binary.
  std::size_t certificates = 0;
  // Each search resumes one character past the last match, so every certificate header is counted
  // once and the loop ends when none is left.
  for (auto pos = build_config::kCaBundlePem.find("-----BEGIN CERTIFICATE-----");
       pos != std::string_view::npos;
       pos = build_config::kCaBundlePem.find("-----BEGIN CERTIFICATE-----", pos + 1)) {
    ++certificates;
  }
  EXPECT_GT(certificates, 50u);
}

}  // namespace
}  // namespace dhv::accounts
