// The news fetch: its fixed headers, statuses, redirects, encodings and charsets, and time limits.
#include "shell/news_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_server.hpp"

namespace dhv::shell {
namespace {

using namespace std::chrono_literals;

const unsigned char kGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03,
                               0x4b, 0xaf, 0xca, 0x2c, 0x50, 0x48, 0xca, 0x4f, 0xa9, 0x04,
                               0x00, 0xc6, 0x8a, 0xba, 0xcd, 0x09, 0x00, 0x00, 0x00};
const unsigned char kBrotli[] = {0x8f, 0x04, 0x80, 0x68, 0x65, 0x6c, 0x6c,
                                 0x6f, 0x20, 0x70, 0x61, 0x67, 0x65, 0x03};

// The feed paths of these tests on the loopback server.
class FeedServer : public test::TestHttpServer {
 public:
  FeedServer() {
    // The length is passed along because the compressed bytes contain zeros. Built from the
    // pointer alone, the string would end at the first one, after three bytes of kGzip.
    auto raw = [](const unsigned char* p, size_t n) {
      return std::string(reinterpret_cast<const char*>(p), n);
    };
    serve_content("/headers", "<rss/>", "application/rss+xml");
    serve_content("/empty", "", "text/plain");
    serve("/missing", {.body = "gone", .content_type = "text/plain", .status = 404});
    serve("/broken", {.status = 503});
    serve("/not-modified", {.status = 304});
    serve("/moved", {.status = 302, .headers = {{"Location", "/headers"}}});
    // The redirect leads back to itself, so the fetch ends only if the client limits how many
    // redirects it follows.
    serve("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
    // The body is stored already compressed and the header says so. The test expects "gzip body"
    // back, so the bytes and that text must change together.
    serve("/gzip", {.body = raw(kGzip, sizeof kGzip),
                    .content_type = "text/plain",
                    .headers = {{"Content-Encoding", "gzip"}}});
    serve("/brotli", {.body = raw(kBrotli, sizeof kBrotli),
                      .content_type = "text/plain",
                      .headers = {{"Content-Encoding", "br"}}});
    serve_content("/latin1", "caf\xe9", "text/xml; charset=ISO-8859-1");
    // The byte order mark says UTF-8 while the header says windows-1252. The expected result is
    // plain "news": the mark wins over the header and is itself removed. Decoded as windows-1252
    // it would leave three stray characters in front.
    serve_content("/bom", "\xEF\xBB\xBFnews", "text/xml; charset=windows-1252");
    // The literal is split because a hex escape takes every hex digit that follows: written
    // together, \xffb would be read as one escape.
    serve_content("/invalid",
                  "a\xff"
                  "b",
                  "text/plain");
    serve_content("/slow", "x", "text/plain");
    // One byte arrives every 150 ms without end, so the connection is never idle for long. Only a
    // limit on the whole fetch can stop it.
    add_fault("/slow", test::HttpFault{.delay_per_piece = 150ms, .piece_bytes = 1, .endless = true});
  }
  // Counts requests for /headers alone, so a test that expects 0 hits has to aim its calls at that
  // path.
  int hits() const { return static_cast<int>(request_count("/headers")); }
  std::string header(std::string_view name) const {
    auto r = last_request();
    return r ? r->header(name).value_or("") : "";
  }
};

TEST(FetchRss, SendsItsFixedHeaders) {
  FeedServer s;
  auto r = fetch_rss(s.url("/headers"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r.value(), "<rss/>");
  EXPECT_EQ(s.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_EQ(s.header("Accept-Language"), "en");
  EXPECT_EQ(s.header("Accept"), "*/*");
  // Only the presence of gzip and br is checked, the two encodings the other tests serve; their
  // order and any further ones are left open.
  EXPECT_NE(s.header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_NE(s.header("Accept-Encoding").find("br"), std::string::npos);
}

TEST(FetchRss, StatusesRedirectsEncodingsAndCharsets) {
  FeedServer s;
  struct Case {
    const char* path;
    // An empty body and an error are different results: /empty and the 304 of /not-modified
    // succeed with "", while 404 and 503 fail with kind Status. The endless redirect fails too,
    // but as Other.
    std::optional<std::string> body;                  // nullopt: an error is expected
    FetchError::Kind kind = FetchError::Kind::Other;  // of that error
  };
  const Case cases[] = {
      {"/empty", ""},
      {"/not-modified", ""},
      {"/moved", "<rss/>"},
      {"/gzip", "gzip body"},
      {"/brotli", "hello page"},
      {"/latin1", "caf\xc3\xa9"},
      {"/bom", "news"},
      {"/invalid",
       "a\xef\xbf\xbd"
       "b"},
      {"/missing", std::nullopt, FetchError::Kind::Status},
      {"/broken", std::nullopt, FetchError::Kind::Status},
      {"/loop", std::nullopt, FetchError::Kind::Other},
  };
  for (const auto& c : cases) {
    auto r = fetch_rss(s.url(c.path));
    if (c.body) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(r.value(), *c.body) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().message;
    }
  }
  auto missing = fetch_rss(s.url("/missing"));
  EXPECT_EQ(missing.error().kind, FetchError::Kind::Status);
  // The error carries the status as a number for the caller, and its message names both the status
  // and the URL for a reader.
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_NE(missing.error().message.find("404"), std::string::npos) << missing.error().message;
  EXPECT_NE(missing.error().message.find(s.url("/missing")), std::string::npos) << missing.error().message;
}

TEST(FetchRss, RefusesUrlsWithoutAnHttpSchemeBeforeSending) {
  FeedServer s;
  std::string bare = s.url("/headers").substr(7);
  for (const std::string& url :
       {std::string(), bare, std::string("/headers"), "ftp://" + bare, std::string("file:///etc/passwd")}) {
    auto r = fetch_rss(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, FetchError::Kind::BadUrl) << url;
  }
  EXPECT_EQ(s.hits(), 0);
}

TEST(FetchRss, SlowBodyEndsWithATimeOut) {
  FeedServer s;
  // The 400 ms run out after about two of the 150 ms pieces. Having received part of the body does
  // not turn the time-out into a success.
  auto r = fetch_rss(s.url("/slow"), 400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::TimedOut) << r.error().message;
  EXPECT_FALSE(r.error().message.empty());
}

TEST(FetchRss, ACallWhoseTimeRanOutBeforeItsTurnSendsNothing) {
  FeedServer s;
  // The deadline is the present moment, so it has passed by the time the call can look at it. The
  // error must be TimedOut with no request made.
  auto r = fetch_rss_until(s.url("/headers"), std::chrono::steady_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::TimedOut);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_EQ(s.hits(), 0);
  // The same URL with the full time succeeds, which shows that the failure above came from the
  // deadline and not from the address.
  ASSERT_TRUE(fetch_rss_until(s.url("/headers"), std::chrono::steady_clock::now() + kFetchTimeout));
}

TEST(FetchRss, ConcurrentCallsAreAllAnswered) {
  FeedServer s;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The threads only count successes and the check is made after the joins, since a fatal
  // assertion inside a thread would end just that thread's function. Joining also keeps the server
  // and the counter alive while they are in use.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += fetch_rss(s.url("/headers")).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace dhv::shell
