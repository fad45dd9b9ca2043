// Closing the launcher ends the network work still in flight instead of waiting for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "launch/runtime.hpp"
#include "launch/updater_client.hpp"
#include "platform/http.hpp"
#include "platform/thread_pools.hpp"
#include "shell/app_context.hpp"
#include "shell/news_fetch.hpp"
#include "shell/run.hpp"
#include "support/fake_app.hpp"
#include "support/minisign_tool.hpp"
#include "test_responder.hpp"

namespace dhv {
namespace {

// Accepts connections on 127.0.0.1 and never answers: every request to it waits until its own limit.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(fd);
        cv_.notify_all();
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Waits until `n` connections were accepted; false when they do not come.
  bool wait_for_connections(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= n; });
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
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
  Runtime& rt = work.runtime;
  Cleanup cleanup([&] { rt.shutdown(); });

  // Each would wait far longer than a closing window may: the news fetch its full limit, the runtime
  // download and the update check much longer, with retries.
  rt.spawn([&] {
    auto r = shell::fetch_rss(server.url("/feed.xml"), std::chrono::minutes(10));
    news = r ? "answered" : r.error();
  });
  rt.spawn([&] {
    auto r = launch::default_archive_fetcher()(server.url("/umu.tar"));
    runtime_download = r ? "answered" : r.error().to_string();
  });
  rt.spawn([&] {
    auto r = updater->check();
    update_check = r ? "answered" : format_error_chain(r.error());
  });
  ASSERT_TRUE(server.wait_for_connections(3));

  shell::stop_background_work(work);

  for (const auto& [what, outcome] :
       {std::pair{"news fetch", news}, std::pair{"runtime download", runtime_download},
        std::pair{"update check", update_check}}) {
    EXPECT_NE(outcome.find("cancel"), std::string::npos) << what << ": " << outcome;
  }
  EXPECT_FALSE(rt.spawn([] {}));
}

// A command call that comes in after the close is answered at once rather than queued for a run time that no
// longer serves it.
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
  ASSERT_TRUE(server.wait_for_connections(1));
  http::abort_all_transfers();
  t.join();
  auto later = client.get(server.url("/later"), req);

  for (const auto* r : {&first, &later}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, http::Error::Kind::Cancelled);
  }
  EXPECT_EQ(server.connections(), 1u);  // the later one never connected
}

}  // namespace
}  // namespace dhv
