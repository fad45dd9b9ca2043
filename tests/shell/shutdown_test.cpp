// Closing the launcher ends the network work still in flight instead of waiting for it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "launch/runtime.hpp"
#include "launch/updater_client.hpp"
#include "platform/http.hpp"
#include "platform/thread_pools.hpp"
#include "shell/background_work.hpp"
#include "shell/news_fetch.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "test_responder.hpp"

namespace dhv {
namespace {

// Never answers: every request to it waits until its own limit.
class SilentServer : public test::TestHttpServer {
 public:
  SilentServer() { add_fault("*", test::HttpFault{.hold = true}); }
};

// Runs at the end of a test, also one that failed half-way: nothing is left waiting on the silent server, and
// the process-wide abort is lowered for the next test.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> join) : join_(std::move(join)) {}
  ~Cleanup() {
    http::abort_all_transfers();
    join_();
    http::testing_only::reset_aborted_transfers();
  }

 private:
  std::function<void()> join_;
};

TEST(Closing, EndsTheNetworkWorkInFlight) {
  SilentServer server;
  test::TempDir dir;
  launch::UpdaterConfig config = launch::default_updater_config();
  config.endpoints = {server.url("/api/launcher/update?target={{target}}")};
  config.pubkey = test::MinisignKey(dir.path()).public_key_config();
  auto updater = launch::Updater::build(config);
  ASSERT_TRUE(updater.ok());
  std::string news, runtime_download, update_check;
  shell::BackgroundWork work(4, 4);
  ThreadPools& rt = work.pools;
  Cleanup cleanup([&] { rt.shutdown(); });

  // Each would wait far longer than a closing window may: the news fetch its full limit, the runtime
  // download and the update check much longer, with retries.
  rt.spawn([&] {
    auto r = shell::fetch_rss(server.url("/feed.xml"), std::chrono::minutes(10));
    news = r ? "answered" : r.error().message;
  });
  rt.spawn([&] {
    auto r = launch::default_archive_fetcher()(server.url("/umu.tar"));
    runtime_download = r ? "answered" : r.error().to_string();
  });
  rt.spawn([&] {
    auto r = updater->check();
    update_check = r ? "answered" : format_error_chain(r.error());
  });
  ASSERT_TRUE(server.wait_held(3));

  shell::stop_background_work(work);

  for (const auto& [what, outcome] :
       {std::pair{"news fetch", news}, std::pair{"runtime download", runtime_download},
        std::pair{"update check", update_check}}) {
    EXPECT_NE(outcome.find("cancel"), std::string::npos) << what << ": " << outcome;
  }
  EXPECT_FALSE(rt.spawn([] {}));
}

// A command call that comes in after the close is answered at once rather than queued for thread pools that
// no longer serve it.
TEST(Closing, LaterCallsThatNeedTheRunTimeAreAnsweredAtOnce) {
  test::FakeApp app;
  shell::BackgroundWork work(1, 1);
  Cleanup cleanup([] {});
  shell::stop_background_work(work);
  auto reply = std::make_shared<test::RecordingResponder>();
  ASSERT_TRUE(
      shell::run_command("fetch_rss", Json{{"url", "http://127.0.0.1:9/feed.xml"}}, app, work, reply));
  ASSERT_EQ(reply->answers(), 1);
  auto answer = reply->wait();
  ASSERT_TRUE(answer.has_value() && !answer->ok());
  EXPECT_EQ(answer->error(), OJson("The launcher is shutting down"));
}

TEST(Closing, AbortedTransfersEndAndLaterOnesFailAtOnce) {
  SilentServer server;
  http::Client client;
  http::Request req;
  req.timeout = std::chrono::minutes(10);
  Result<http::Response, http::Error> first = err(http::Error{});
  std::thread t([&] { first = client.get(server.url("/slow"), req); });
  Cleanup cleanup([&] {
    if (t.joinable()) t.join();
  });
  ASSERT_TRUE(server.wait_held(1));
  http::abort_all_transfers();
  t.join();
  auto later = client.get(server.url("/later"), req);

  for (const auto* r : {&first, &later}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, http::Error::Kind::Cancelled);
  }
  EXPECT_EQ(server.total_requests(), 1u);  // the later one never connected
}

}  // namespace
}  // namespace dhv
