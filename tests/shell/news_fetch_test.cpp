#include "shell/news_fetch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace dhv::shell {
namespace {

using namespace std::chrono_literals;

const unsigned char kGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03,
                               0x4b, 0xaf, 0xca, 0x2c, 0x50, 0x48, 0xca, 0x4f, 0xa9, 0x04,
                               0x00, 0xc6, 0x8a, 0xba, 0xcd, 0x09, 0x00, 0x00, 0x00};
const unsigned char kBrotli[] = {0x8f, 0x04, 0x80, 0x68, 0x65, 0x6c, 0x6c,
                                 0x6f, 0x20, 0x70, 0x61, 0x67, 0x65, 0x03};

class FeedServer {
 public:
  FeedServer() {
    auto raw = [](const unsigned char* p, size_t n) {
      return std::string(reinterpret_cast<const char*>(p), n);
    };
    server_.Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      ua = req.get_header_value("User-Agent");
      language = req.get_header_value("Accept-Language");
      accept = req.get_header_value("Accept");
      encodings = req.get_header_value("Accept-Encoding");
      res.set_content("<rss/>", "application/rss+xml");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server_.Get("/not-modified", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    server_.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/headers", 302); });
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server_.Get("/gzip", [raw](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(raw(kGzip, sizeof kGzip), "text/plain");
    });
    server_.Get("/brotli", [raw](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "br");
      res.set_content(raw(kBrotli, sizeof kBrotli), "text/plain");
    });
    server_.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xe9", "text/xml; charset=ISO-8859-1");
    });
    server_.Get("/bom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xEF\xBB\xBFnews", "text/xml; charset=windows-1252");
    });
    server_.Get("/invalid", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "a\xff"
          "b",
          "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(150ms);
        return sink.write("x", 1);
      });
    });
    // One request per connection, so stop() never waits out an idle keep-alive connection.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::atomic<int> hits{0};
  std::string ua, language, accept, encodings;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(FetchRss, SendsItsFixedHeaders) {
  FeedServer s;
  auto r = fetch_rss(s.url("/headers"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "<rss/>");
  EXPECT_EQ(s.ua, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.accept, "*/*");
  EXPECT_NE(s.encodings.find("gzip"), std::string::npos);
  EXPECT_NE(s.encodings.find("br"), std::string::npos);
}

TEST(FetchRss, StatusesRedirectsEncodingsAndCharsets) {
  FeedServer s;
  struct Case {
    const char* path;
    std::optional<std::string> body;  // nullopt: an error is expected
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
      {"/missing", std::nullopt},
      {"/broken", std::nullopt},
      {"/loop", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = fetch_rss(s.url(c.path));
    if (c.body) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r.value(), *c.body) << c.path;
    } else {
      EXPECT_FALSE(r) << c.path;
    }
  }
  auto missing = fetch_rss(s.url("/missing"));
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find(s.url("/missing")), std::string::npos) << missing.error();
}

TEST(FetchRss, RefusesUrlsWithoutAnHttpSchemeBeforeSending) {
  FeedServer s;
  std::string bare = s.url("/headers").substr(7);
  for (const std::string& url :
       {std::string(), bare, std::string("/headers"), "ftp://" + bare, std::string("file:///etc/passwd")}) {
    EXPECT_FALSE(fetch_rss(url)) << url;
  }
  EXPECT_EQ(s.hits.load(), 0);
}

TEST(FetchRss, SlowBodyEndsWithATimeOut) {
  FeedServer s;
  auto r = fetch_rss(s.url("/slow"), 400ms);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(FetchRss, ACallWhoseTimeRanOutBeforeItsTurnSendsNothing) {
  FeedServer s;
  auto r = fetch_rss_until(s.url("/headers"), std::chrono::steady_clock::now());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(s.hits.load(), 0);
  ASSERT_TRUE(fetch_rss_until(s.url("/headers"), std::chrono::steady_clock::now() + kFetchTimeout));
}

TEST(FetchRss, ConcurrentCallsAreAllAnswered) {
  FeedServer s;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += fetch_rss(s.url("/headers")).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace dhv::shell
