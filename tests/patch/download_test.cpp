// The download stage against the loopback server: a whole synthetic version in parallel, resume after deleted
// and truncated bundle files, transfers that break off (resumed in the run and in the next one, only checked
// bytes counted), servers that ignore ranges, never end or trickle, and the error for a corrupt bundle, a
// 404, a 503 that recovers, and a cancel.
#include "patch/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "gamegen/game_builder.hpp"
#include "patch/planning.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;
using test::HttpFault;

DownloadOptions fast() {
  DownloadOptions o;
  o.first_pause = std::chrono::milliseconds(5);
  return o;
}

class DownloadStage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    gamegen::BuildOptions o;
    o.seed = 11;
    o.file_count = 30;
    o.bundle_size = 128 * 1024;
    version_ = new gamegen::GameVersion(gamegen::build_version(dir_->path() / "v1", o));
  }
  static void TearDownTestSuite() {
    delete version_;
    delete dir_;
  }
  void SetUp() override {
    server_.serve_version(*version_);
    game_ = tmp_.path() / "game";
    bundles_ = game_ / ".bundles";
    fs::create_directories(bundles_);
  }

  BundleAnalysis plan() {
    return analyze_bundles_with_resume(version_->files, {}, game_.string(), bundles_.string(), {});
  }
  Result<void, core::PatchError> run(const BundleAnalysis& a, PipelineState* state = nullptr,
                                     std::size_t workers = 4) {
    return download_bundles_parallel(a, bundles_.string(), server_.url("/chunks"), cancel_, downloaded_,
                                     stored_, state, workers, fast());
  }
  std::string bundle_url_path(const std::string& id) { return "/chunks/" + id + ".bin"; }
  // One case of a table: an empty bundle folder and a server that counts and misbehaves afresh.
  void start_case() {
    fs::remove_all(bundles_);
    fs::create_directories(bundles_);
    server_.reset_counts();
    server_.clear_faults();
  }
  fs::path part_of(const std::string& id) { return bundles_ / (id + ".bin.part"); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static std::string served(const std::string& id) { return read(version_->bundle_path(id)); }
  // Compared byte for byte: leading zero bytes would not change the id.
  bool holds_bundle(const std::string& id) {
    return fs::exists(bundles_ / (id + ".bin")) && read(bundles_ / (id + ".bin")) == served(id);
  }

  static test::TempDir* dir_;
  static gamegen::GameVersion* version_;
  test::TempDir tmp_;
  test::TestHttpServer server_;
  fs::path game_, bundles_;
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> downloaded_{0}, stored_{0};
};
test::TempDir* DownloadStage::dir_ = nullptr;
gamegen::GameVersion* DownloadStage::version_ = nullptr;

TEST_F(DownloadStage, DownloadsEveryBundleInParallelAndAnnouncesIt) {
  auto a = plan();
  ASSERT_EQ(a.bundles_to_download.size(), version_->bundle_ids.size());
  ASSERT_GT(a.bundles_to_download.size(), 4u);
  PipelineState state(cancel_);
  auto r = run(a, &state);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::uint64_t total = 0;
  for (const auto& id : version_->bundle_ids) {
    EXPECT_EQ(server_.request_count(bundle_url_path(id)), 1u) << id;
    EXPECT_TRUE(state.is_available(id));
    std::ifstream in(bundles_ / (id + ".bin"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bundle_id_of(bytes), id);
    total += bytes.size();
  }
  EXPECT_EQ(downloaded_.load(), total);
  EXPECT_EQ(stored_.load(), total);
  EXPECT_FALSE(cancel_.load());
}

// Checks, on the announcing thread at the moment of each announcement, that the bundle's file is complete.
struct AnnouncementChecker : log::Sink {
  fs::path bundles;
  std::vector<std::string> ids;
  std::mutex mu;
  std::vector<std::string> seen, incomplete;
  void write(log::Level, std::string_view, std::string_view message) override {
    constexpr std::string_view kReady = "Bundle ready: ";
    if (!message.starts_with(kReady)) return;
    auto prefix = message.substr(kReady.size(), 8);
    for (const auto& id : ids) {
      if (!std::string_view(id).starts_with(prefix)) continue;
      std::ifstream in(bundles / (id + ".bin"), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      std::lock_guard lock(mu);
      seen.push_back(id);
      if (bundle_id_of(bytes) != id) incomplete.push_back(id);
    }
  }
};

TEST_F(DownloadStage, AnnouncesEachBundleOnlyOnceItsFileIsComplete) {
  // Several storing threads write at once.
  auto checker = std::make_shared<AnnouncementChecker>();
  checker->bundles = bundles_;
  checker->ids = version_->bundle_ids;
  log::add_sink(checker);
  log::set_max_level(log::Level::Debug);
  PipelineState state(cancel_);
  auto r = run(plan(), &state, 6);
  log::remove_sink(checker);
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(checker->seen.size(), version_->bundle_ids.size());
  EXPECT_TRUE(checker->incomplete.empty())
      << checker->incomplete.size() << " bundles announced before their file was complete";
}

TEST_F(DownloadStage, ResumesAfterBundlesDeletedOrTruncated) {
  ASSERT_TRUE(run(plan()).ok());
  const auto& ids = version_->bundle_ids;
  fs::remove(bundles_ / (ids[0] + ".bin"));
  fs::resize_file(bundles_ / (ids[1] + ".bin"), 10);
  std::ofstream(bundles_ / "deadbeef.bin") << "stale";
  std::ofstream(bundles_ / "notes.txt") << "kept";
  server_.reset_counts();

  test::LogCapture logs;
  auto a = plan();
  EXPECT_EQ(a.bundles_to_download, (std::unordered_set<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(a.cached_bundles.size(), ids.size() - 2);
  EXPECT_EQ(logs.count(log::Level::Warn, "is truncated (10 bytes"), 1u);
  EXPECT_FALSE(fs::exists(bundles_ / "deadbeef.bin"));
  EXPECT_TRUE(fs::exists(bundles_ / "notes.txt"));

  PipelineState state(cancel_);
  ASSERT_TRUE(run(a, &state).ok());
  EXPECT_EQ(server_.total_requests(), 2u);
  for (const auto& id : ids) EXPECT_TRUE(state.is_available(id)) << id;  // cached ones are announced too

  // Nothing left to fetch: no request, success.
  server_.reset_counts();
  ASSERT_TRUE(run(plan(), &state).ok());
  EXPECT_EQ(server_.total_requests(), 0u);
}

TEST_F(DownloadStage, FailuresEndTheStageWithTheRightError) {
  const std::string victim = version_->bundle_ids[2];
  struct Case {
    const char* name;
    HttpFault fault;
    core::PatchError::Kind kind;
    std::size_t requests;  // of the victim bundle
    const char* text;
  } cases[] = {
      {"corrupt body", {.corrupt = true}, core::PatchError::Kind::CorruptData, 1, "Download is corrupt."},
      {"404", {.status = 404}, core::PatchError::Kind::Network, 4, "download after 3 retries"},
      {"503 for ever", {.status = 503}, core::PatchError::Kind::Network, 4, "HTTP 503 Service Unavailable"},
      {"dropped mid-body",
       {.truncate_to = 100},
       core::PatchError::Kind::Network,
       4,
       "read bytes after 3 retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    server_.add_fault(bundle_url_path(victim), c.fault);
    cancel_ = false;
    auto r = run(plan());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    EXPECT_EQ(server_.request_count(bundle_url_path(victim)), c.requests);
    EXPECT_TRUE(cancel_.load());  // a real failure stops every other worker
    // Bytes that failed their check or never arrived whole leave no bundle file behind.
    EXPECT_FALSE(fs::exists(bundles_ / (victim + ".bin")));
  }
}

TEST(DownloadStageLargeBundle, AnAttemptDroppedMidBodyGoesOnFromItsLastByte) {
  // Received bytes reach the bundle's file as they arrive, a MiB at a time: the retry of an attempt dropped
  // after more than that must go on from the last byte received, the staged ones included, neither skipping
  // nor repeating any.
  test::TempDir dir;
  gamegen::BuildOptions o;
  o.file_sizes = {std::uint64_t{3} << 20};
  o.file_count = 1;
  o.chunk_size = std::uint64_t{1} << 20;
  o.bundle_size = std::uint64_t{8} << 20;
  o.compressible_share = 0;  // noise: the bundle stays about 3 MiB
  auto version = gamegen::build_version(dir.path() / "v1", o);
  ASSERT_EQ(version.bundle_ids.size(), 1u);
  const std::string id = version.bundle_ids[0];
  test::TestHttpServer server;
  server.serve_version(version);
  server.add_fault("/chunks/" + id + ".bin", HttpFault{.truncate_to = std::size_t{5} << 19, .times = 1});
  const auto bundles = dir.path() / "game" / ".bundles";
  fs::create_directories(bundles);
  auto a =
      analyze_bundles_with_resume(version.files, {}, (dir.path() / "game").string(), bundles.string(), {});
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> downloaded{0}, stored{0};
  PipelineState state(cancel);
  auto r = download_bundles_parallel(a, bundles.string(), server.url("/chunks"), cancel, downloaded, stored,
                                     &state, 2, fast());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(server.request_count("/chunks/" + id + ".bin"), 2u);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Compared byte for byte: leading zero bytes would not change the id.
  const std::string served = read(version.bundle_path(id));
  EXPECT_TRUE(read(bundles / (id + ".bin")) == served);
  EXPECT_EQ(downloaded.load(), served.size());
  EXPECT_TRUE(state.is_available(id));
}

// Bundles past the ceiling's floor from servers a player may meet: one without a length (chunked), resumed,
// whose run needs only its first MiB while the manifest names chunks up to its end; and one over a link that
// drops every 2 MiB, whose attempts each carry it further and so use up no retry. Both arrive in one run.
TEST(DownloadStageLargeBundle, LegitimateServersDeliverLargeBundlesInOneRun) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t size, kept;
    HttpFault fault;
    std::size_t requests;
  } cases[] = {
      {"101 MiB without a length, resumed",
       101 * kMiB,
       10 * kMiB,
       {.piece_bytes = kMiB, .no_length = true},
       1},
      {"16 MiB over a link that drops every 2 MiB",
       16 * kMiB,
       0,
       {.piece_bytes = 1 << 16, .drop_after = 2 * kMiB},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string content(c.size, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& ch : content) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = static_cast<char>(x);
    }
    const std::string id = bundle_id_of(content);
    test::TestHttpServer server;
    server.serve_content("/chunks/" + id + ".bin", content);
    server.add_fault("/chunks/" + id + ".bin", c.fault);
    const auto bundles = dir.path() / ".bundles";
    fs::create_directories(bundles);
    if (c.kept) std::ofstream(bundles / (id + ".bin.part"), std::ios::binary) << content.substr(0, c.kept);
    BundleAnalysis a;
    a.bundles_to_download = {id};
    a.required_size[id] = a.total_download_bytes = kMiB;
    a.bundle_extent[id] = c.size;
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> downloaded{0}, stored{0};
    auto r = download_bundles_parallel(a, bundles.string(), server.url("/chunks"), cancel, downloaded, stored,
                                       nullptr, 1, fast());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::ifstream in(bundles / (id + ".bin"), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    EXPECT_EQ(server.request_count("/chunks/" + id + ".bin"), c.requests);
  }
}

TEST_F(DownloadStage, TransfersThatBreakOffResumeWhereTheyStopped) {
  const std::string victim = version_->bundle_ids[1];
  const std::size_t size = served(victim).size();
  ASSERT_GT(size, 100000u);
  const std::size_t third = size / 3 + 1, most = size * 3 / 4;
  struct Case {
    const char* name;
    std::vector<HttpFault> faults;
    std::vector<std::string> ranges;  // what the victim's requests asked for
  } cases[] = {
      // Every answer drops after a third: each attempt goes on from the last byte received.
      {"dropped every third",
       {{.drop_after = third}},
       {"", fmt::format("bytes={}-", third), fmt::format("bytes={}-", 2 * third)}},
      // The server answers the resumed request with the whole body: the file starts over.
      {"range ignored",
       {{.drop_after = third, .times = 1}, {.ignore_range = true, .times = 1}},
       {"", fmt::format("bytes={}-", third)}},
      // The first answer held other bytes (a stale object): the resumed whole does not match, so it is
      // fetched
      // whole once more.
      {"wrong bytes, then dropped",
       {{.corrupt = true, .drop_after = most, .times = 1}},
       {"", fmt::format("bytes={}-", most), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    for (const auto& f : c.faults) server_.add_fault(bundle_url_path(victim), f);
    downloaded_ = 0;
    PipelineState state(cancel_);
    auto r = run(plan(), &state);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(server_.range_requests(bundle_url_path(victim)), c.ranges);
    EXPECT_TRUE(holds_bundle(victim));
    EXPECT_FALSE(fs::exists(part_of(victim)));
    EXPECT_TRUE(state.is_available(victim));
  }
}

// A bundle planned span by span: each span is asked for as exactly its bytes and lands in its span file,
// never under a name taken for a checked bundle. A span cut off goes on from its last byte, and so does an
// earlier run's span file. A server that does not answer with the span asked for (the whole body, other
// bytes) gets the bundle fetched whole and checked by its id.
TEST_F(DownloadStage, SpansLandInSpanFilesOrTheBundleIsFetchedWhole) {
  const std::string id = version_->bundle_ids[1];
  const std::string bytes = served(id);
  ASSERT_GT(bytes.size(), 90000u);
  const std::vector<BundleSpan> spans = {{100, 20000, 100}, {60000, 90000, 60000}};
  BundleAnalysis a;
  a.bundles_to_download = {id};
  a.required_size[id] = 90000;
  a.bundle_extent[id] = bytes.size();
  a.bundle_spans[id] = spans;
  a.total_download_bytes = 49900;
  const std::string first = "bytes=100-19999", second = "bytes=60000-89999";
  struct Case {
    const char* name;
    std::vector<HttpFault> faults;
    std::size_t left;  // bytes of the first span an earlier run left in its span file
    std::vector<std::string> ranges;
    bool whole;
  } cases[] = {
      {"each span once", {}, 0, {first, second}, false},
      {"a span cut off", {{.drop_after = 5000, .times = 1}}, 0, {first, "bytes=5100-19999", second}, false},
      {"an earlier run's span file", {}, 7000, {"bytes=7100-19999", second}, false},
      {"a span already complete", {}, 19900, {second}, false},
      {"the whole body for a span", {{.ignore_range = true, .times = 1}}, 0, {first, ""}, true},
      {"other bytes for a span", {{.shift_range = 100, .times = 1}}, 0, {first, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    for (const auto& f : c.faults) server_.add_fault(bundle_url_path(id), f);
    if (c.left) std::ofstream(bundles_ / (id + ".100.span"), std::ios::binary) << bytes.substr(100, c.left);
    stored_ = 0;
    PipelineState state(cancel_);
    auto r = run(a, &state);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(server_.range_requests(bundle_url_path(id)), c.ranges);
    EXPECT_TRUE(state.is_available(id));
    EXPECT_EQ(state.stored_whole(id), c.whole);
    EXPECT_EQ(holds_bundle(id), c.whole);
    EXPECT_EQ(fs::exists(bundles_ / (id + ".100.span")), !c.whole);
    if (!c.whole) {
      EXPECT_EQ(read(bundles_ / (id + ".100.span")), bytes.substr(100, 19900));
      EXPECT_EQ(read(bundles_ / (id + ".60000.span")), bytes.substr(60000, 30000));
    }
    EXPECT_FALSE(fs::exists(part_of(id)));
    EXPECT_EQ(stored_.load(), 49900u);  // what the plan counts, however the bytes came
  }
}

// A server that sends more than the manifest says a bundle holds, dropping the connection every so often,
// cannot keep the retries going: progress past the bundle's extent spares no attempt.
TEST_F(DownloadStage, ProgressPastTheBundlesExtentSparesNoRetry) {
  const std::string victim = version_->bundle_ids[0];
  auto a = plan();
  const std::uint64_t extent = a.bundle_extent.at(victim);
  const std::size_t piece = 64 * 1024;
  ASSERT_LT(extent, 4 * piece);
  server_.serve_content(bundle_url_path(victim), std::string(std::size_t{4} << 20, 'j'));
  server_.add_fault(bundle_url_path(victim), HttpFault{.drop_after = piece});
  auto r = run(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::PatchError::Kind::Network) << r.error().to_string();
  // The attempts that carried the body up to its extent, then the three retries.
  EXPECT_LE(server_.request_count(bundle_url_path(victim)), extent / piece + 1 + 3);
}

TEST_F(DownloadStage, AnInterruptedBundleIsResumedByTheNextRunAndCountsOnlyOnceChecked) {
  // A run ends with a bundle cut off part-way (here every answer stops at the same byte, as a kill would
  // stop it); the server is then put right and the next run goes on from there.
  const std::string victim = version_->bundle_ids[3];
  const std::size_t size = served(victim).size();
  const std::size_t cut = size * 3 / 4;  // past the corrupted middle byte
  const std::string rest = fmt::format("bytes={}-", cut);
  struct Case {
    const char* name;
    bool wrong_bytes;
    std::vector<std::string> next_run_ranges;
  } cases[] = {
      {"right bytes", false, {rest}},
      // Bytes that never matched the id are never trusted: the resumed whole fails and is fetched again.
      {"wrong bytes", true, {rest, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundles_);
    fs::create_directories(bundles_);
    server_.reset_counts();
    server_.add_fault(bundle_url_path(victim), HttpFault{.truncate_to = cut, .corrupt = c.wrong_bytes});
    cancel_ = false;
    auto failed = run(plan());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), core::PatchError::Kind::Network) << failed.error().to_string();
    EXPECT_EQ(server_.range_requests(bundle_url_path(victim)),
              (std::vector<std::string>{"", rest, rest, rest}));
    EXPECT_FALSE(fs::exists(bundles_ / (victim + ".bin")));
    EXPECT_EQ(fs::file_size(part_of(victim)), cut);

    server_.clear_faults();
    server_.reset_counts();
    cancel_ = false;
    auto a = plan();
    EXPECT_TRUE(a.bundles_to_download.contains(victim));
    EXPECT_TRUE(fs::exists(part_of(victim)));  // kept for the download to resume
    ASSERT_TRUE(run(a).ok());
    EXPECT_EQ(server_.range_requests(bundle_url_path(victim)), c.next_run_ranges);
    EXPECT_TRUE(holds_bundle(victim));
    EXPECT_FALSE(fs::exists(part_of(victim)));
  }
}

TEST_F(DownloadStage, PartialFilesAreResumedOrSweptButNeverCached) {
  const auto& ids = version_->bundle_ids;
  ASSERT_TRUE(run(plan()).ok());
  // Complete and right, but never renamed (the run ended in between): renamed without a request.
  fs::rename(bundles_ / (ids[0] + ".bin"), part_of(ids[0]));
  // As long as the bundle, and wrong: the rest is out of range, so the bundle is fetched whole.
  fs::remove(bundles_ / (ids[1] + ".bin"));
  std::ofstream(part_of(ids[1]), std::ios::binary) << std::string(served(ids[1]).size(), 'x');
  // Beside a final file that is cached, and of a bundle no longer needed: swept.
  std::ofstream(part_of(ids[2])) << "half";
  std::ofstream(part_of("deadbeef")) << "gone";
  server_.reset_counts();

  auto a = plan();
  EXPECT_EQ(a.bundles_to_download, (std::unordered_set<std::string>{ids[0], ids[1]}));
  EXPECT_FALSE(fs::exists(part_of(ids[2])));
  EXPECT_FALSE(fs::exists(part_of("deadbeef")));
  ASSERT_TRUE(run(a).ok());
  EXPECT_EQ(server_.request_count(bundle_url_path(ids[0])), 0u);
  EXPECT_EQ(server_.range_requests(bundle_url_path(ids[1])),
            (std::vector<std::string>{fmt::format("bytes={}-", served(ids[1]).size()), ""}));
  for (const auto& id : {ids[0], ids[1], ids[2]}) EXPECT_TRUE(holds_bundle(id)) << id;
}

TEST_F(DownloadStage, ABodyWithoutLengthStopsAtTheCeiling) {
  // The bundles here need far less than 16 MiB each, so the floor of 64 MiB is the ceiling.
  const std::string victim = version_->bundle_ids[0];
  server_.add_fault(bundle_url_path(victim), HttpFault{.piece_bytes = 1 << 20, .endless = true});
  auto r = run(plan());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::PatchError::Kind::Network) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("response body exceeds 67108864 bytes"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(server_.request_count(bundle_url_path(victim)), 1u);  // it would be the same again
  EXPECT_LE(fs::file_size(part_of(victim)), std::uint64_t{64} << 20);
  EXPECT_FALSE(fs::exists(bundles_ / (victim + ".bin")));
}

// Answers that would grow a bundle past its ceiling (twice the last chunk end the manifest names, at least
// 64 MiB), announced or not, after a resume or not, never do; an answer that does not start where asked is
// refused by the HTTP layer and the bundle fetched whole.
TEST_F(DownloadStage, MisbehavingAnswersNeverGrowTheBundlePastItsCeiling) {
  const std::string victim = version_->bundle_ids[0];
  const std::string bundle = served(victim);
  constexpr std::uint64_t kCeiling = std::uint64_t{64} << 20;
  struct Case {
    const char* name;
    HttpFault fault;
    std::size_t kept;   // bytes of the bundle the partial file holds before the run
    const char* error;  // empty: the bundle arrives
    std::vector<std::string> ranges;
  } cases[] = {
      {"a length far past the ceiling is refused before the body",
       {.piece_bytes = 1 << 20,
        .drop_after = std::size_t{80} << 20,
        .announce_length = std::uint64_t{3} << 30},
       0,
       "response body exceeds 67108864 bytes",
       {""}},
      {"the same after a resume",
       {.piece_bytes = 1 << 20,
        .drop_after = std::size_t{80} << 20,
        .announce_length = std::uint64_t{3} << 30},
       bundle.size() / 2,
       "response body exceeds 67108864 bytes",
       {fmt::format("bytes={}-", bundle.size() / 2)}},
      {"an endless 206 after a resume counts the bytes kept",
       {.piece_bytes = 1 << 20, .endless = true},
       bundle.size() / 2,
       "response body exceeds 67108864 bytes",
       {fmt::format("bytes={}-", bundle.size() / 2)}},
      {"a 206 from another byte than asked",
       {.shift_range = 100, .times = 1},
       bundle.size() / 2,
       "",
       {fmt::format("bytes={}-", bundle.size() / 2), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    if (c.kept) std::ofstream(part_of(victim), std::ios::binary) << bundle.substr(0, c.kept);
    server_.add_fault(bundle_url_path(victim), c.fault);
    cancel_ = false;
    auto r = run(plan());
    EXPECT_EQ(server_.range_requests(bundle_url_path(victim)), c.ranges);
    if (!*c.error) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(holds_bundle(victim));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_LE(fs::exists(part_of(victim)) ? fs::file_size(part_of(victim)) : 0, kCeiling);
    if (c.fault.announce_length) {  // nothing of such an answer is taken
      EXPECT_EQ(fs::exists(part_of(victim)) ? fs::file_size(part_of(victim)) : 0, c.kept);
    }
  }
}

TEST_F(DownloadStage, ATrickleIsAFailedAttemptAndResumes) {
  const std::string victim = version_->bundle_ids[0];
  server_.add_fault(bundle_url_path(victim),
                    HttpFault{.delay_per_piece = std::chrono::milliseconds(100), .piece_bytes = 50});
  DownloadOptions o = fast();
  o.low_speed = {1024, 1};  // the floor of 1 KiB/s, held for a second instead of a minute
  auto start = std::chrono::steady_clock::now();
  auto r = download_bundles_parallel(plan(), bundles_.string(), server_.url("/chunks"), cancel_, downloaded_,
                                     stored_, nullptr, 4, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::PatchError::Kind::Network) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("read bytes after 3 retries"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  auto ranges = server_.range_requests(bundle_url_path(victim));
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_NE(ranges[3], "");  // each attempt went on from what had arrived
}

// Raises the cancel flag the moment a worker reports a bundle downloaded.
struct CancelOnDownloaded : log::Sink {
  std::atomic<bool>* cancel = nullptr;
  void write(log::Level, std::string_view, std::string_view message) override {
    if (message.find("Downloaded bundle") != std::string_view::npos) cancel->store(true);
  }
};

TEST_F(DownloadStage, ABundleCheckedJustBeforeACancelIsKept) {
  auto sink = std::make_shared<CancelOnDownloaded>();
  sink->cancel = &cancel_;
  log::add_sink(sink);
  log::set_max_level(log::Level::Debug);
  auto r = run(plan(), nullptr, 1);
  log::remove_sink(sink);
  log::set_max_level(log::Level::Info);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  std::size_t kept = 0;
  for (const auto& id : version_->bundle_ids) kept += holds_bundle(id) ? 1 : 0;
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(plan().cached_bundles.size(), 1u);  // the next run does not fetch it again
}

TEST_F(DownloadStage, A503ThatRecoversIsRetriedWithWarnings) {
  const std::string victim = version_->bundle_ids[0];
  server_.add_fault(bundle_url_path(victim), HttpFault{.status = 503, .times = 2});
  test::LogCapture logs;
  ASSERT_TRUE(run(plan()).ok());
  EXPECT_EQ(server_.request_count(bundle_url_path(victim)), 3u);
  EXPECT_EQ(logs.count(log::Level::Warn, "retrying in 5ms... (attempt 1/3): HTTP 503 Service Unavailable"),
            1u);
  EXPECT_EQ(logs.count(log::Level::Warn, "retrying in 10ms... (attempt 2/3)"), 1u);
}

TEST_F(DownloadStage, CancelStopsTheStageAndWaitingWorkers) {
  // Every bundle is slow, so the cancel lands while transfers are running.
  for (const auto& id : version_->bundle_ids) {
    server_.add_fault(bundle_url_path(id), HttpFault{.delay_per_piece = std::chrono::milliseconds(20)});
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    cancel_ = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run(plan());
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(DownloadStage, WriteFailureIsReportedOverTheCancellationsItCauses) {
  fs::remove_all(bundles_);  // the bundle directory is gone: the first store fails
  auto r = run(plan());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::PatchError::Kind::NotFound) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("write to"), std::string::npos);
}

// The retrying GET with its failure as the patch run reports it.
Result<std::string, core::PatchError> fetch(const http::Client& client, const std::string& url, int retries,
                                            const std::atomic<bool>* cancel) {
  auto r = http::get_with_retry(client, url, retries, cancel, fast());
  if (!r.ok()) return err(core::from_retry_failure(url, r.error()));
  return std::move(*r);
}

TEST(DownloadRetry, UnreachableHostMakesFourAttemptsThenFails) {
  int port = 0;
  {
    test::TestHttpServer gone;
    port = gone.port();
  }
  test::LogCapture logs;
  http::Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.bin";
  auto r = fetch(client, url, 3, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().operation(), "download after 3 retries");
  EXPECT_EQ(r.error().url(), url);
  EXPECT_NE(r.error().detail().find("error sending request for url (" + url + ")"), std::string::npos);
  EXPECT_EQ(logs.count(log::Level::Warn, "Failed to download"), 3u);

  // A refused scheme is a transport failure too, retried the same way.
  auto f = fetch(client, "file:///etc/passwd", 1, nullptr);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().operation(), "download after 1 retries");
}

TEST(DownloadRetry, CancelRaisedBeforeAnAttemptSendsNothing) {
  test::TestHttpServer server;
  server.serve_content("/a.bin", "123456789");
  std::atomic<bool> cancel{true};
  http::Client client;
  auto r = fetch(client, server.url("/a.bin"), 3, &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(server.total_requests(), 0u);
  cancel = false;
  auto ok = fetch(client, server.url("/a.bin"), 3, &cancel);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(bundle_id_of(*ok), "e9c6d914c4b8d9ca");
}

}  // namespace
}  // namespace dhv::patch
