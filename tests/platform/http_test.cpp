#include "platform/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace dhv::http {
namespace {

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello world", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    server_.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base() + "/hello");
    });
    server_.Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://example.invalid/x");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    // Closing each connection keeps server_.stop() from waiting on an idle keep-alive connection.
    server_.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { res.set_header("Connection", "close"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  Client client_;
};

TEST_F(HttpTest, GetsBodyStatusReasonAndHeaders) {
  Request plain;
  plain.accept_encoding = false;  // an encoded body has no known length
  auto r = client_.get(base() + "/hello", plain);
  ASSERT_TRUE(r.ok()) << core::format_error_chain(r.error().chain);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->content_length(), 11u);

  auto m = client_.get(base() + "/missing");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->reason, "Not Found");
  EXPECT_FALSE(m->is_success());
}

TEST_F(HttpTest, FollowsRedirectsAndReportsFinalUrl) {
  auto r = client_.get(base() + "/redirect");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->final_url, base() + "/hello");
}

TEST_F(HttpTest, RefusesPlainHttpToNonLoopbackAlsoOnRedirect) {
  auto r = client_.get(base() + "/away");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Scheme);

  struct Case {
    std::string url;
    SchemePolicy policy;
    bool ok;
  } cases[] = {
      {"https://example.com/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://example.com/a", SchemePolicy::HttpsOrLoopbackHttp, false},
      {"http://example.com/a", SchemePolicy::HttpOrHttps, true},
      {"http://127.0.0.1:8080/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://[::1]:8080/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://LOCALHOST/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://127.0.0.2/a", SchemePolicy::HttpsOrLoopbackHttp, false},
      {"file:///etc/passwd", SchemePolicy::HttpOrHttps, false},
      {"ftp://example.com/a", SchemePolicy::HttpOrHttps, false},
      {"not a url", SchemePolicy::HttpOrHttps, false},
      {"", SchemePolicy::HttpOrHttps, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_url(c.url, c.policy).ok(), c.ok) << c.url;

  auto f = client_.get("file:///etc/passwd");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, Error::Kind::Scheme);
  EXPECT_EQ(f.error().chain.texts.at(0), "error sending request for url (file:///etc/passwd)");
}

TEST_F(HttpTest, ConnectionRefusedIsConnectError) {
  // A port that was free a moment ago: bound, read back, closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  int port = ntohs(addr.sin_port);
  auto r = client_.get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Connect);
  EXPECT_FALSE(r.error().response_started);
  EXPECT_EQ(r.error().chain.texts.size(), 2u);
}

TEST_F(HttpTest, BodyCapStreamingAndCancel) {
  Request capped;
  capped.max_body_bytes = 1000;
  auto r = client_.get(base() + "/big", capped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);

  Request streamed;
  std::uint64_t seen = 0, last_progress = 0;
  streamed.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  streamed.on_progress = [&](std::uint64_t now, std::optional<std::uint64_t>) { last_progress = now; };
  auto s = client_.get(base() + "/big", streamed);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->body.empty());
  EXPECT_EQ(seen, 100000u);
  EXPECT_EQ(last_progress, 100000u);

  std::atomic<bool> cancel{true};
  Request cancelled;
  cancelled.cancel = &cancel;
  auto c = client_.get(base() + "/hello", cancelled);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, Error::Kind::Cancelled);
}

TEST_F(HttpTest, ResponseHeadIsSeenOnceBeforeTheBodyAndCanRefuseIt) {
  struct Case {
    const char* path;
    bool accept;
    std::vector<long> heads;  // statuses seen, redirects followed not among them
    bool ok;
    std::uint64_t body_bytes;
  } cases[] = {
      {"/hello", true, {200}, true, 11},
      {"/redirect", true, {200}, true, 11},
      {"/missing", false, {404}, false, 0},
      {"/big", false, {200}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    std::vector<long> heads;
    std::uint64_t body_bytes = 0;
    bool body_before_head = false;
    req.on_response_head = [&](long status) {
      heads.push_back(status);
      return c.accept;
    };
    req.on_body = [&](std::string_view chunk) {
      body_before_head |= heads.empty();
      body_bytes += chunk.size();
      return true;
    };
    req.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { body_before_head |= heads.empty(); };
    auto r = client_.get(base() + c.path, req);
    EXPECT_EQ(heads, c.heads);
    EXPECT_FALSE(body_before_head);
    EXPECT_EQ(body_bytes, c.body_bytes);
    ASSERT_EQ(r.ok(), c.ok);
    if (!r.ok()) EXPECT_EQ(r.error().kind, Error::Kind::Cancelled);
  }
}

TEST_F(HttpTest, PostsBodyAndHeaders) {
  Request req;
  req.method = "POST";
  req.url = base() + "/echo";
  req.body = "{\"a\":1}";
  req.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  auto r = client_.perform(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "{\"a\":1}|yes");
}

TEST(HttpReason, CanonicalPhrases) {
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  EXPECT_EQ(canonical_reason(404), "Not Found");
  EXPECT_EQ(canonical_reason(299), "");
}

}  // namespace
}  // namespace dhv::http
