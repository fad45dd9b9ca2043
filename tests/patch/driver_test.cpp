// The driver: clearing temporary files an interrupted run left behind, the disk-space rule, and which
// ending a run reports when its stages stop for different reasons.
#include "patch/driver.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "e2e_support.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;

TEST(StaleTmpFiles, OnlyRegularFilesWithATextNameEndingInDhvTmpGo) {
  test::TempDir dir;
  struct Entry {
    std::string path;
    bool removed;
  };
  const Entry files[] = {
      {"a.pak.dhv_tmp", true},
      {"deep/er/b.dhv_tmp", true},
      {".dhv_tmp", true},
      {"a.pak", false},
      {"a.dhv_tmp.pak", false},
      {"dhv_tmp", false},
      {"\xc3\xa9t\xc3\xa9.dhv_tmp", true},
      {"\xc0\x80.dhv_tmp", false},  // an overlong form is no text
      {"\xed\xa0\x80.dhv_tmp", false},
      {"\xff.dhv_tmp", false},
      {"dir.dhv_tmp/inside.dhv_tmp", true},
  };
  for (const auto& f : files) {
    fs::create_directories((dir.path() / f.path).parent_path());
    std::ofstream(dir.path() / f.path) << "x";
  }
  fs::create_symlink(dir.path() / "a.pak", dir.path() / "link.dhv_tmp");

  std::uint64_t want = 0;
  for (const auto& f : files) want += f.removed;
  EXPECT_EQ(cleanup_stale_tmp_files(dir.path().string()), want);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.path), !f.removed) << f.path;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.dhv_tmp"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir.dhv_tmp"));
}

TEST(DiskSpace, NeedCountsRebuiltFilesTwiceAndTheDownloadsOnceAboveTheMargin) {
  constexpr std::uint64_t kMargin = std::uint64_t{512} << 20;
  struct Case {
    std::vector<std::uint64_t> file_sizes;
    std::uint64_t download;
    std::uint64_t need;
  } cases[] = {
      {{}, 0, kMargin},  // nothing to rebuild still keeps the margin free
      {{1000}, 0, kMargin + 2000},
      {{1000, 24}, 300, kMargin + 2048 + 300},
      {{UINT64_MAX / 2}, 5, UINT64_MAX},  // saturates
  };
  for (const auto& c : cases) {
    BundleAnalysis a;
    for (auto size : c.file_sizes) a.files_to_process.push_back(AnalyzedFileInfo{"f", "", {}, "", 0, size});
    a.total_download_bytes = c.download;
    EXPECT_EQ(disk_space_needed(a), c.need);
  }
}

TEST(DiskSpace, EqualValuesPassAndOneByteLessFails) {
  struct Case {
    std::uint64_t need;
    std::optional<std::uint64_t> available;
    bool ok;
  } cases[] = {
      {1000, 1000, true}, {1000, 999, false}, {1000, 1001, true}, {0, 0, true}, {1000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto r = check_disk_space(c.need, c.available, "/games/dhv");
    EXPECT_EQ(r.ok(), c.ok) << c.need;
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind(), core::PatchError::Kind::DiskFull);
    EXPECT_NE(r.error().to_string().find("Not enough disk space."), std::string::npos);
  }
}

// The parts of a driver run over a game built in memory and served by the loopback server.
struct DriverRun : ::testing::Test {
  test::TempDir dir;
  test::TestHttpServer server;
  test::FakeApp app;
  core::GameStateManager manager{app};
  std::atomic<bool> cancel{false};

  std::vector<FileSpec> serve(const test::e2e::GameVersion& v) {
    for (const auto& [id, bytes] : v.bundles) server.serve_content("/chunks/" + id + ".bin", bytes);
    auto files = parse_manifest_json(v.manifest);
    EXPECT_TRUE(files.ok());
    return files.value();
  }
  Result<PatchOutcome, core::PatchError> run(const std::vector<FileSpec>& files, const std::string& game) {
    return process_manifest_changes_bundle_centric(files, {}, game, server.url("/chunks"), cancel, manager,
                                                   2);
  }
};

// A file that fails its check while another bundle still trickles in: the failure is what the run reports,
// not the cancellation of the download it causes.
TEST_F(DriverRun, AnAssemblyFailureWhileABundleTricklesInIsReportedAsTheFailure) {
  auto v =
      test::e2e::build_version({{"bad.pak", std::string(5000, 'b')}, {"slow.pak", std::string(90000, 's')}});
  auto files = serve(v);
  for (auto& f : files) {
    if (f.path == "bad.pak") f.file_hash = std::string(32, '0');
    if (f.path == "slow.pak")
      server.add_fault("/chunks/" + f.chunks[0].bundle_crc + ".bin",
                       {.delay_per_piece = std::chrono::milliseconds(500), .piece_bytes = 64});
  }
  auto r = run(files, dir.path().string());
  ASSERT_FALSE(r.ok()) << "ended as " << (r.value() == PatchOutcome::Cancelled ? "cancelled" : "completed");
  EXPECT_EQ(r.error().kind(), core::PatchError::Kind::CorruptData);
  EXPECT_NE(r.error().to_string().find("Assembled file hash mismatch for bad.pak"), std::string::npos)
      << r.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path() / "slow.pak"));
}

// On a folder too small for the run, the run ends with DiskFull before it asks the server for anything.
TEST_F(DriverRun, ASmallDiskIsRefusedBeforeAnyRequest) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  auto files = serve(test::e2e::build_version({{"a.pak", std::string(3000, 'a')}}));
  auto r = run(files, (small / "game").string());
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::PatchError::Kind::DiskFull);
  EXPECT_EQ(server.total_requests(), 0u);
}

}  // namespace
}  // namespace dhv::patch
