// What each call that fetches from an outside server takes from a hostile one: which encodings it offers, and
// that a compressed bomb or an endless body ends in an error within the call's time limit and in little
// memory.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <optional>

#include "accounts/account_client.hpp"
#include "core/game_state.hpp"
#include "launch/updater_client.hpp"
#include "patch/manifest.hpp"
#include "shell/news_fetch.hpp"
#include "support/fake_app.hpp"
#include "support/gzip_bomb.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"

namespace dhv {
namespace {

using namespace std::chrono_literals;

// Every path under /bomb answers 1 GiB of zeros as about 1 MB of gzip, whatever the request offered; every
// path under /endless answers a body without end (until 2 GiB: a client that takes it all fails the test).
class HostileServer : public test::TestHttpServer {
 public:
  HostileServer() {
    serve("/bomb*", {.body = test::gzip_bomb(1024), .headers = {{"Content-Encoding", "gzip"}}});
    serve_content("/endless*", std::string(64 << 10, '{'));
    add_fault("/endless*",
              test::HttpFault{.piece_bytes = 64 << 10, .drop_after = std::size_t{2} << 30, .endless = true});
  }
  std::optional<std::string> last_accept_encoding() const {
    auto r = last_request();
    return r ? r->header("Accept-Encoding") : std::nullopt;
  }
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
         return r ? std::string("ok") : "error: " + r.error().message;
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
