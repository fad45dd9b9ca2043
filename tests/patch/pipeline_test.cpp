// Sources and cancellation, worker joining and the pipeline state's waits.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "patch/cancel_flag.hpp"
#include "patch/pipeline_state.hpp"
#include "patch/source_urls.hpp"
#include "patch/worker_join.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace dhv::patch {
namespace {

using core::PatchError;

TEST(SourceUrls, EnsureHttpsAndLocalServerMode) {
  EXPECT_EQ(ensure_https("http://cdn.example/v1/m.json"), "https://cdn.example/v1/m.json");
  for (const char* same : {"https://a/b", "HTTP://a/b", "", "http:/", "ftp://x"})
    EXPECT_EQ(ensure_https(same), same);

  // "true", "yes" and "1" switch the mode on, whatever their case. Nothing is trimmed, so " 1" is
  // off, and so are "on", an unset variable and text that is not UTF-8.
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {"true", true}, {"TrUe", true}, {"YES", true}, {"1", true},           {"0", false},
      {"on", false},  {"", false},    {" 1", false}, {std::nullopt, false}, {std::string("tru\xff"), false}};
  for (const auto& c : cases) {
    // The variable is set for one round only. The rows give different answers within one process,
    // so the mode has to be read from the environment on each call and not remembered.
    test::ScopedEnv env("DHV_LOCAL_SERVER", c.value);
    EXPECT_EQ(is_local_server_mode(), c.on) << c.value.value_or("<unset>");
  }
}

// CANCEL_FLAG is shared by the whole process, so it is cleared before the test and again at its
// end; left set, it would reach later tests that read it.
TEST(CancelFlag, CancelTwiceLogsOnceEach) {
  CANCEL_FLAG = false;
  test::LogCapture logs;
  cancel_patch();
  cancel_patch();
  EXPECT_TRUE(CANCEL_FLAG.load());
  EXPECT_EQ(logs.count(log::Level::Info, "Cancellation requested"), 1u);
  EXPECT_EQ(logs.count(log::Level::Info, "Cancellation already in progress, please wait..."), 1u);
  CANCEL_FLAG = false;
}

// Workers are returned in the order of their bodies. join_patch_workers numbers them by that
// position, starting at 0, which is why the second body appears as "worker 1" in the messages.
std::vector<PatchWorker> spawn_all(TaskGroup& group, std::vector<std::function<WorkerResult()>> bodies) {
  std::vector<PatchWorker> out;
  for (auto& b : bodies) out.push_back(group.spawn(std::move(b)).value());
  return out;
}

// The result is the first error in worker order that is not a cancellation. Every real error is
// logged, but cancellations are not, and one is returned only when no worker has anything worse to
// report.
TEST(JoinWorkers, PrefersTheFirstRealErrorAndSurvivesExceptions) {
  TaskGroup group;
  auto ok = [] { return WorkerResult(); };
  auto cancelled = [] { return WorkerResult(err(PatchError::cancelled())); };
  auto io = [] { return WorkerResult(err(PatchError::other("disk broke"))); };
  auto io2 = [] { return WorkerResult(err(PatchError::other("second"))); };
  auto throws = []() -> WorkerResult { throw std::runtime_error("boom"); };

  EXPECT_TRUE(join_patch_workers({}, "Download").ok());
  EXPECT_TRUE(join_patch_workers(spawn_all(group, {ok, ok}), "Download").ok());
  {
    test::LogCapture logs;
    auto r = join_patch_workers(spawn_all(group, {cancelled, io, cancelled}), "Assembly");
    EXPECT_EQ(r.error().to_string(), "disk broke");
    EXPECT_EQ(logs.count(log::Level::Error, "Assembly worker 1 failed: disk broke"), 1u);
    // The total is checked as well, so the two cancelled workers cannot have logged anything under
    // another text.
    EXPECT_EQ(logs.lines().size(), 1u);
  }
  {
    test::LogCapture logs;
    auto r = join_patch_workers(spawn_all(group, {io, io2}), "Download");
    EXPECT_EQ(r.error().to_string(), "disk broke");
    EXPECT_EQ(logs.count(log::Level::Error, "failed:"), 2u);
  }
  {
    test::LogCapture logs;
    auto r = join_patch_workers(spawn_all(group, {cancelled, cancelled}), "Download");
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(logs.lines().empty());
  }
  // An exception that leaves a worker becomes an ordinary error of kind Other and outranks the
  // cancellation before it. Its own text, "boom", does not appear in the result.
  auto panicked = join_patch_workers(spawn_all(group, {cancelled, throws}), "Download");
  EXPECT_EQ(panicked.error().kind(), PatchError::Kind::Other);
  EXPECT_EQ(panicked.error().to_string(), "Download worker 1 panicked");
}

TEST(PipelineStateWaits, AvailableCancelAndDownloadError) {
  std::atomic<bool> cancel{false};
  PipelineState state(cancel);
  state.mark_bundle_available("a");
  state.mark_bundle_available("a");
  EXPECT_EQ(state.available_count(), 1u);
  EXPECT_TRUE(state.wait_for_bundles({"a"}).ok());
  EXPECT_TRUE(state.wait_for_bundles({}).ok());

  // A waiter is released when its last bundle arrives.
  std::thread later([&] {
    // The delay makes it likely that the main thread is already waiting when "b" arrives, so the
    // wake-up is tested and not just the first look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.mark_bundle_available("b");
  });
  EXPECT_TRUE(state.wait_for_bundles({"a", "b"}).ok());
  later.join();

  // A download error reaches every waiter, also those that start later.
  std::vector<std::thread> waiters;
  std::atomic<int> got_error{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // A waiter may start before or after the error is set; both must see it, so the result does
      // not depend on timing.
      auto r = state.wait_for_bundles({"never"}, std::chrono::milliseconds(10));
      if (!r.ok() && r.error().kind() == PatchError::Kind::Network) ++got_error;
    });
  }
  state.set_download_error(PatchError::network("u", "op", "d"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got_error.load(), 3);
  // A later error replaces the one already stored.
  state.set_download_error(PatchError::other("replaced"));
  EXPECT_EQ(state.wait_for_bundles({"never"}).error().to_string(), "replaced");

  // The cancel flag is checked before the download error.
  cancel = true;
  // Both the error and the flag are set now, and the cancel wins. The state was built before the
  // flag changed, so it has to look at the caller's atomic and not at a copy.
  EXPECT_TRUE(state.wait_for_bundles({"never"}).error().is_cancelled());
}

TEST(PipelineStateWaits, BundleFileCacheSharesOneOpenFile) {
  test::TempDir dir;
  std::ofstream(dir / "b.bin") << "abc";
  std::atomic<bool> cancel{false};
  PipelineState state(cancel);
  EXPECT_EQ(state.find_bundle_file("b"), nullptr);
  auto m1 = state.get_or_open_bundle("b", (dir / "b.bin").string());
  ASSERT_TRUE(m1.ok());
  // The path does not exist, yet the call succeeds: a bundle already in the cache is found by its
  // id and its path is not opened again.
  auto m2 = state.get_or_open_bundle("b", "/nonexistent");
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m1->get(), m2->get());
  state.remove_bundle_file("b");
  EXPECT_EQ(state.find_bundle_file("b"), nullptr);
  std::string bytes(3, '\0');  // holders keep it open
  // Removal drops only the cache's share of the file, so m1 can still read through it.
  ASSERT_TRUE((*m1)->read_at(0, 3, reinterpret_cast<unsigned char*>(bytes.data())).ok());
  EXPECT_EQ(bytes, "abc");
  EXPECT_FALSE(state.get_or_open_bundle("c", "/nonexistent").ok());
}

}  // namespace
}  // namespace dhv::patch
