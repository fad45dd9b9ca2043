// Checking installed files against the manifest's hashes: which are valid, invalid, missing or skipped, the
// count as it goes, and cancel.
#include "patch/validation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "e2e_support.hpp"
#include "patch/worker_count.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

using test::FakeApp;
using test::LogCapture;
using test::TempDir;

FileSpec spec_for(const std::string& path, const std::string& content, bool with_hash = true) {
  FileSpec f;
  f.path = path;
  if (with_hash) f.file_hash = file_hash_of(content.data(), content.size());
  if (!content.empty()) f.chunks.push_back({0, content.size(), "c", 0, 1, "b"});
  return f;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct ValidationFixture : ::testing::Test {
  void SetUp() override { core::testing_only::reset_game_state(); }
  TempDir dir;
  FakeApp app;
  core::GameStateManager manager{app};
  std::atomic<bool> cancel{false};
};

TEST(FileHash, KnownValues) {
  // XXH3-128 of empty input, high half first.
  EXPECT_EQ(file_hash_of("", 0), "99aa06d3014798d86001c324468d497f");
  FileHasher h;
  h.update("ab", 2);
  h.update("c", 1);
  EXPECT_EQ(h.hex(), file_hash_of("abc", 3));
  EXPECT_EQ(h.hex().size(), 32u);
}

TEST_F(ValidationFixture, SortsFilesIntoValidInvalidMissingAndSkipped) {
  LogCapture logs;
  std::vector<FileSpec> files = {
      spec_for("good.bin", "hello"),
      spec_for("sub/wrong_content.bin", "hello"),
      spec_for("short.bin", "hello"),
      spec_for("missing.bin", "hello"),
      spec_for("nohash_missing.bin", "zzz", false),
      spec_for("empty.bin", ""),
  };
  files.push_back(spec_for("upper.bin", "abc"));
  for (auto& ch : files.back().file_hash) ch = static_cast<char>(toupper(ch));
  write_file(dir / "good.bin", "hello");
  write_file(dir / "sub/wrong_content.bin", "jello");
  write_file(dir / "short.bin", "hell");
  write_file(dir / "empty.bin", "");
  write_file(dir / "upper.bin", "abc");

  auto r = validate_files_with_hash(dir.path().string(), files, manager, cancel);
  EXPECT_EQ(r, (ValidationResult{3, 1, false}));
  EXPECT_TRUE(std::filesystem::exists(dir / "good.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/wrong_content.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "short.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "upper.bin"));
  EXPECT_TRUE(test::e2e::logged(logs, "Missing file: missing.bin"));
  EXPECT_TRUE(test::e2e::logged(logs, "  Skipped (no hash): 1"));
  EXPECT_TRUE(test::e2e::logged(logs, "  Average:"));

  // One state per file plus the first; the last counts every file, skipped and missing ones included.
  auto events = app.events_named(core::kGameStateChanged);
  ASSERT_EQ(events.size(), files.size() + 1);
  EXPECT_EQ(events.back().payload["data"]["phase"]["progress"]["files_checked"], files.size());
}

TEST_F(ValidationFixture, EmptyListReportsZeroAndNoAverage) {
  LogCapture logs;
  auto r = validate_files_with_hash(dir.path().string(), {}, manager, cancel);
  EXPECT_EQ(r, (ValidationResult{0, 0, false}));
  EXPECT_FALSE(test::e2e::logged(logs, "Average"));
  ASSERT_EQ(app.events_named(core::kGameStateChanged).size(), 1u);
}

TEST_F(ValidationFixture, CancelStopsBeforeTheNextFile) {
  write_file(dir / "a", "x");
  cancel = true;
  LogCapture logs;
  auto r = validate_files_with_hash(dir.path().string(), {spec_for("a", "y"), spec_for("b", "y")}, manager,
                                    cancel);
  EXPECT_EQ(r, (ValidationResult{0, 0, true}));
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));
  EXPECT_TRUE(test::e2e::logged(logs, "Validation cancelled after 0 files"));
  EXPECT_FALSE(test::e2e::logged(logs, "VALIDATION SUMMARY"));
}

// Files are checked on several threads: the shown count still rises by one per file, and a cancel lets the
// started files finish, starts no other, and leaves counts, deletions and the log line agreeing exactly.
TEST_F(ValidationFixture, ParallelChecksCountInOrderAndCancelCountsExactlyTheFilesHandled) {
  struct CancellingApp : FakeApp {
    std::atomic<bool>* cancel = nullptr;
    int cancel_at = 0;  // the state whose emission raises the flag; 0: none
    std::atomic<int> states{0};
    void emit(std::string_view event, const OJson& payload) override {
      FakeApp::emit(event, payload);
      if (++states == cancel_at) cancel->store(true);
    }
  };
  for (bool cancelling : {false, true}) {
    CancellingApp capp;
    capp.cancel = &cancel;
    capp.cancel_at = cancelling ? 40 : 0;  // the start state and 39 files
    cancel = false;
    core::GameStateManager mgr{capp};
    std::vector<FileSpec> files;
    for (int i = 0; i < 300; ++i) {
      std::string name = "f" + std::to_string(i);
      files.push_back(spec_for(name, std::string(1000 + i, 'a')));
      write_file(dir / name, std::string(1000 + i, i % 3 ? 'a' : 'b'));  // every third is wrong
    }
    LogCapture logs;
    auto r = validate_files_with_hash(dir.path().string(), files, mgr, cancel);

    auto events = capp.events_named(core::kGameStateChanged);
    ASSERT_GE(events.size(), 1u);
    for (std::size_t i = 0; i < events.size(); ++i)
      EXPECT_EQ(events[i].payload["data"]["phase"]["progress"]["files_checked"], i);
    const std::size_t handled = events.size() - 1;
    std::size_t deleted = 0;
    for (const auto& f : files) deleted += !std::filesystem::exists(dir / f.path);
    EXPECT_EQ(r.invalid, deleted);
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.cancelled, cancelling);
    if (cancelling) {
      EXPECT_GE(handled, 39u);
      EXPECT_LT(handled, files.size());
      EXPECT_TRUE(
          test::e2e::logged(logs, "Validation cancelled after " + std::to_string(handled) + " files"));
      EXPECT_FALSE(test::e2e::logged(logs, "VALIDATION SUMMARY"));
    } else {
      EXPECT_EQ(handled, files.size());
      EXPECT_EQ(r.invalid, 100u);
    }
    for (const auto& f : files) std::filesystem::remove(dir / f.path);
  }
}

// A check that throws, on the validating thread itself or on one of its helpers, ends the validation with
// that exception once every thread has ended; it never takes the process down.
TEST_F(ValidationFixture, AnExceptionInAnyCheckReachesTheCallerAfterEveryThreadEnded) {
  if (available_cores() < 2) GTEST_SKIP() << "needs a second thread";
  std::vector<FileSpec> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back(spec_for("f" + std::to_string(i), "same"));
    write_file(dir / files.back().path, "same");
  }
  struct ThrowingSink : log::Sink {
    std::thread::id caller = std::this_thread::get_id();
    bool on_caller = true;
    std::atomic<int> thrown{0};
    void write(log::Level, std::string_view, std::string_view message) override {
      if (!message.starts_with("Valid: ")) return;
      const bool is_caller = std::this_thread::get_id() == caller;
      if (is_caller != on_caller) {
        // The other side holds its first file until the throwing side has thrown, so that one surely does.
        while (thrown.load() == 0) std::this_thread::yield();
        return;
      }
      thrown.fetch_add(1);
      throw std::runtime_error("sink broke");
    }
  };
  for (bool on_caller : {true, false}) {
    LogCapture logs;  // lets the per-file lines through
    auto sink = std::make_shared<ThrowingSink>();
    sink->on_caller = on_caller;
    log::add_sink(sink);
    EXPECT_THROW(validate_files_with_hash(dir.path().string(), files, manager, cancel), std::runtime_error)
        << on_caller;
    log::remove_sink(sink);
    EXPECT_GE(sink->thrown.load(), 1) << on_caller;
    for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(dir / f.path)) << f.path;
  }
}

TEST_F(ValidationFixture, NonRegularEntryInAFilesPlaceIsInvalid) {
  std::filesystem::create_directories(dir / "d");
  auto r = validate_files_with_hash(dir.path().string(), {spec_for("d", "")}, manager, cancel);
  EXPECT_EQ(r.invalid, 1u);
}

}  // namespace
}  // namespace dhv::patch
