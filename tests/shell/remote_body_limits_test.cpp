// What each call that fetches from an outside server takes from a hostile one: which encodings it offers, and
// that a compressed bomb or an endless body ends in an error within the call's time limit and in little
// memory.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "accounts/account_client.hpp"
#include "core/game_state.hpp"
#include "launch/updater_client.hpp"
#include "patch/manifest.hpp"
#include "shell/news_fetch.hpp"
#include "support/fake_app.hpp"
#include "support/gzip_bomb.hpp"
#include "support/minisign_tool.hpp"

namespace dhv {
namespace {

using namespace std::chrono_literals;

// Every path under /bomb answers 1 GiB of zeros as about 1 MB of gzip, whatever the request offered; every
// path under /endless answers a body without end. The Accept-Encoding of the last request is kept.
class HostileServer {
 public:
  HostileServer() {
    server_.Get(R"(/bomb(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      static const std::string bomb = test::gzip_bomb(1024);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    server_.Get(R"(/endless(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_chunked_content_provider("application/octet-stream", [](size_t sent, httplib::DataSink& sink) {
        static const std::string piece(64 << 10, '{');
        if (sent > (std::size_t{2} << 30)) return false;  // a client that takes it all: give up at some point
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.set_keep_alive_max_count(1);  // stop() then never waits out an idle connection
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HostileServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::optional<std::string> last_accept_encoding() {
    std::lock_guard lock(mu_);
    return accept_encoding_;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    accept_encoding_ = req.has_header("Accept-Encoding")
                           ? std::optional(req.get_header_value("Accept-Encoding"))
                           : std::nullopt;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::string> accept_encoding_;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class RemoteBodyLimits : public ::testing::Test {
 protected:
  launch::Updater updater(std::string endpoint) {
    launch::UpdaterConfig config;
    config.endpoints = {std::move(endpoint)};
    config.pubkey = key.public_key_config();
    config.current_version = "0.27.3";
    config.max_download_bytes = 4 << 20;  // the shipped cap is far above what a test should hold
    return launch::Updater::build(config).value();
  }

  HostileServer server;
  test::TempDir tmp;
  test::MinisignKey key{tmp.path(), "feed"};
  test::FakeApp app;
  core::GameStateManager manager{app};
};

TEST_F(RemoteBodyLimits, EachCallOffersItsEncodingsAndRefusesBombsAndEndlessBodies) {
  // `run` gets the server's origin followed by "/bomb" or "/endless" and answers "ok: ..." or "error: ...".
  struct Call {
    const char* name;
    std::optional<std::string> accept_encoding;      // as the server must see it; none: no such header
    std::optional<std::chrono::milliseconds> limit;  // the call's own time limit, when it has one
    std::function<std::string(const std::string& base)> run;
    std::string bomb;     // part of what `run` answers for the bomb
    std::string endless;  // part of what `run` answers for the endless body
  };
  const Call calls[] = {
      {"account reply", std::nullopt, accounts::kAccountRequestTimeout,
       [](const std::string& base) {
         auto client = accounts::AccountClient::build({base + "/api", accounts::kAccountRequestTimeout});
         auto r = accounts::account_http_request(client, accounts::Me{"token"});
         if (!r) return "error: " + r.error().message;
         return fmt::format("ok: status {} data {}", r->status, r->data.dump());
       },
       // Nothing offered, nothing decoded: the compressed bytes are no JSON.
       "ok: status 200 data null", "error: Unable to connect to the account service"},
      {"update feed", "gzip, br", 60s,
       [this](const std::string& base) {
         auto r = updater(base + "/update").check();
         return r ? std::string("ok") : "error: " + format_error_chain(r.error());
       },
       "response body exceeds 1048576 bytes", "response body exceeds 1048576 bytes"},
      {"launcher update download", std::nullopt, std::nullopt,
       [this](const std::string& base) {
         launch::OfferedUpdate offer;
         offer.version = "0.28.0";
         offer.download_url = base + "/Duskhollow.AppImage";
         offer.signature = key.sign("the update");
         auto r = updater(base + "/update").download(offer, nullptr, nullptr);
         return r ? std::string("ok") : "error: " + format_error_chain(r.error());
       },
       "error: update signature rejected", "response body exceeds 4194304 bytes"},
      {"news feed", "gzip, br", shell::kFetchTimeout,
       [](const std::string& base) {
         auto r = shell::fetch_rss(base + "/news.xml");
         return r ? std::string("ok") : "error: " + r.error();
       },
       "response body exceeds 2097152 bytes", "response body exceeds 2097152 bytes"},
      {"manifest", "gzip, br", std::nullopt,
       [this](const std::string& base) {
         patch::ManifestFetchOptions options;
         options.retry_pause = 1ms;
         options.max_body_bytes = 16 << 20;  // the shipped cap is far above what a test should hold
         auto r = patch::open_manifest(base + "/manifest.json", manager, options);
         return r ? std::string("ok") : "error: " + r.error().to_string();
       },
       "response body exceeds 16777216 bytes", "response body exceeds 16777216 bytes"},
  };
  for (const auto& call : calls) {
    for (const auto& [kind, expected] :
         {std::pair{"/bomb", call.bomb}, std::pair{"/endless", call.endless}}) {
      SCOPED_TRACE(fmt::format("{} {}", call.name, kind));
      const long rss_before = peak_rss_kib();
      const auto start = std::chrono::steady_clock::now();
      const std::string answer = call.run(server.url(kind));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_NE(answer.find(expected), std::string::npos) << answer;
      if (call.limit) {
        EXPECT_LT(took, *call.limit);
      }
      EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024) << "KiB more at the peak";
      EXPECT_EQ(server.last_accept_encoding(), call.accept_encoding);
    }
  }
}

}  // namespace
}  // namespace dhv
