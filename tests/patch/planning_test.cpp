// Planning over synthetic versions and small hand-made manifests, and the obsolete-file list.
#include "patch/planning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gamegen/game_builder.hpp"
#include "patch/obsolete.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;

ChunkSpec ck(std::uint64_t off, std::uint64_t len, std::string crc, std::string bundle, std::uint64_t boff,
             std::uint64_t blen) {
  return ChunkSpec{off, len, std::move(crc), boff, blen, std::move(bundle)};
}

// The ChunkIndex the driver builds: chunks of previous files present on disk, first occurrence kept.
ChunkIndex index_of(const std::vector<FileSpec>& previous, const fs::path& game) {
  ChunkIndex idx;
  for (const auto& f : previous) {
    if (!fs::is_regular_file(game / f.path)) continue;
    for (const auto& c : f.chunks) idx.try_emplace(ChunkKey{c.crc, c.length}, ChunkSource{c.offset, f.path});
  }
  return idx;
}

class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = tmp_.path() / "game";
    bundles_ = game_ / ".bundles";
    fs::create_directories(bundles_);
  }
  BundleAnalysis plan(const std::vector<FileSpec>& now, const std::vector<FileSpec>& before) {
    return analyze_bundles_with_resume(now, before, game_.string(), bundles_.string(),
                                       index_of(before, game_));
  }
  void touch(const std::string& path, std::uint64_t size = 1) {
    fs::create_directories((game_ / path).parent_path());
    std::ofstream(game_ / path) << std::string(size, 'x');
  }
  test::TempDir tmp_;
  fs::path game_, bundles_;
};

TEST_F(Planning, UpdateFromInstalledVersionReusesUnchangedFilesAndLocalChunks) {
  gamegen::BuildOptions o;
  o.seed = 5;
  o.file_count = 40;
  auto v1 = gamegen::build_version(tmp_.path() / "v1", o);
  auto v2 = gamegen::build_next_version(v1, tmp_.path() / "v2",
                                        gamegen::VersionDelta{.seed = 9, .added_as_copies = 1.0});
  gamegen::install_version(v1, game_);

  auto a = plan(v2.files, v1.files);
  std::size_t unchanged = 0;
  for (const auto& f : v2.files) {
    const FileSpec* old = v1.find(f.path);
    if (old && old->file_hash == f.file_hash) ++unchanged;
  }
  EXPECT_EQ(a.files_to_process.size(), v2.files.size() - unchanged);
  std::size_t local = 0;
  for (const auto& [i, list] : a.local_chunks) {
    for (const auto& lc : list) {
      ++local;
      // Local chunks only come from files this run leaves alone, or from the old version of their own file.
      for (const auto& f : a.files_to_process) EXPECT_TRUE(f.index == i || f.path != lc.source_path);
    }
  }
  EXPECT_GT(local, 0u);  // the added copies of unchanged files
  for (const auto& f : a.files_to_process) {
    EXPECT_EQ(f.full_path, game_.string() + "/" + f.path);
    EXPECT_EQ(f.total_size, file_total_size(v2.files[f.index]));
    std::uint64_t pieces = a.local_chunks.at(f.index).size() + a.download_chunks.at(f.index).size();
    EXPECT_EQ(pieces, f.chunks.size());
  }
  for (const auto& [id, files] : a.bundle_files) EXPECT_EQ(a.bundle_file_counts.at(id), files.size());
}

TEST_F(Planning, UpToDateRules) {
  touch("same");
  touch("emptyhash");
  touch("case");
  touch("lost_then_hash_cleared");
  std::vector<FileSpec> before = {{"same", "h1", {}},
                                  {"emptyhash", "", {}},
                                  {"Case", "h3", {}},
                                  {"deleted", "h4", {}},
                                  {"lost_then_hash_cleared", "h5", {}}};
  std::vector<FileSpec> now = {{"same", "h1", {}},
                               {"emptyhash", "", {}},
                               {"case", "h3", {}},
                               {"deleted", "h4", {}},
                               {"lost_then_hash_cleared", "", {}}};
  test::LogCapture logs;
  auto a = plan(now, before);
  std::vector<std::string> rebuilt;
  for (const auto& f : a.files_to_process) rebuilt.push_back(f.path);
  EXPECT_EQ(rebuilt, (std::vector<std::string>{"case", "deleted", "lost_then_hash_cleared"}));
  EXPECT_EQ(logs.count(log::Level::Debug, "SKIP (empty hash, file exists): emptyhash"), 1u);

  auto fresh = plan(now, {});
  EXPECT_EQ(fresh.files_to_process.size(), now.size());  // no previous manifest: nothing is up to date
}

// A rebuilt file's kept chunk comes from its own old version only where the result can be checked and the old
// file is whole; the index may name another rebuilt file first, and the chunk is then found in its own.
TEST_F(Planning, ARebuiltFileReadsItsKeptChunksFromItsOldVersionOnlyWhenThatIsSafe) {
  struct Case {
    const char* name;
    std::string new_hash;
    std::uint64_t old_size_on_disk;
    bool local;
  };
  const Case cases[] = {
      {"checked and whole", "new", 8, true},
      {"no hash to check the result", "", 8, false},
      {"old file cut short", "new", 7, false},
      {"old file grown", "new", 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    touch("first", 4);
    touch("mine", c.old_size_on_disk);
    // The index names "first" for K; "mine" holds K at offset 4 of its old version.
    std::vector<FileSpec> before = {{"first", "f1", {ck(0, 4, "K", "b1", 0, 3)}},
                                    {"mine", "m1", {ck(0, 4, "X", "b1", 3, 3), ck(4, 4, "K", "b1", 6, 3)}}};
    std::vector<FileSpec> now = {
        {"first", "f2", {ck(0, 4, "Y", "b2", 0, 3)}},
        {"mine", c.new_hash, {ck(0, 4, "K", "b3", 0, 3), ck(4, 4, "Z", "b3", 3, 3)}}};
    auto a = plan(now, before);
    if (c.local) {
      EXPECT_EQ(a.local_chunks.at(1), (std::vector<LocalChunk>{{now[1].chunks[0], 4, "mine"}}));
      EXPECT_EQ(a.download_chunks.at(1), (std::vector<ChunkSpec>{now[1].chunks[1]}));
    } else {
      EXPECT_TRUE(a.local_chunks.at(1).empty());
      EXPECT_EQ(a.download_chunks.at(1).size(), 2u);
    }
  }
}

TEST_F(Planning, ReclassifiesChunksWhoseSourceIsRebuiltAndSizesBundles) {
  touch("src", 8);
  touch("keep", 8);
  std::vector<FileSpec> before = {{"src", "old", {ck(0, 4, "A", "b1", 0, 3), ck(4, 4, "B", "b1", 3, 3)}},
                                  {"keep", "k", {ck(0, 4, "K", "b9", 0, 3)}}};
  std::vector<FileSpec> now = {
      {"src", "new", {ck(0, 4, "A", "b2", 0, 10), ck(4, 4, "C", "b2", 10, 5)}},
      {"keep", "k", {ck(0, 4, "K", "b9", 0, 3)}},
      {"copy", "c", {ck(0, 4, "K", "b9", 0, 3), ck(4, 4, "B", "b3", 100, 7)}},
      {"zero", "z", {ck(0, 0, "Z", "b4", 0, 0)}},
  };
  test::LogCapture logs;
  auto a = plan(now, before);
  ASSERT_EQ(a.files_to_process.size(), 3u);
  // "src" rebuilds itself: its kept chunk A is read from its old version, which it replaces only once
  // complete; only C comes from its bundle.
  EXPECT_EQ(a.local_chunks.at(0), (std::vector<LocalChunk>{{now[0].chunks[0], 0, "src"}}));
  EXPECT_EQ(a.download_chunks.at(0), (std::vector<ChunkSpec>{now[0].chunks[1]}));
  EXPECT_EQ(a.file_bundles.at(0), std::vector<std::string>{"b2"});
  // "copy" takes K from the untouched "keep"; B's source "src" is rebuilt, so B comes from its bundle b3.
  ASSERT_EQ(a.local_chunks.at(2).size(), 1u);
  EXPECT_EQ(a.local_chunks.at(2)[0].source_path, "keep");
  EXPECT_EQ(a.file_bundles.at(2), std::vector<std::string>{"b3"});
  EXPECT_EQ(logs.count(log::Level::Info, "Reclassified 1 local chunks"), 1u);

  // Required sizes: b2 ends at 15, b3 at 107, b4 at 0 (cached whatever its length).
  std::ofstream(bundles_ / "b2.bin") << std::string(15, 'x');
  std::ofstream(bundles_ / "b3.bin") << std::string(106, 'x');
  std::ofstream(bundles_ / "b4.bin");
  std::ofstream(bundles_ / "old.bin.bin") << "stale";
  auto again = plan(now, before);
  EXPECT_EQ(again.cached_bundles, (std::unordered_set<std::string>{"b2", "b4"}));
  EXPECT_EQ(again.bundles_to_download, (std::unordered_set<std::string>{"b3"}));
  EXPECT_EQ(again.required_size.at("b3"), 107u);
  // b3's needed chunk leaves the rest of it out, and "copy" has a hash to check it by: only its span counts.
  EXPECT_EQ(again.bundle_spans.at("b3"), (std::vector<BundleSpan>{{100, 107, 100}}));
  EXPECT_EQ(again.total_download_bytes, 7u);
  EXPECT_FALSE(fs::exists(bundles_ / "b3.bin"));  // one byte short: removed
  EXPECT_FALSE(fs::exists(bundles_ / "old.bin.bin"));
}

TEST_F(Planning, EmptyManifestRemovesEveryBundleFile) {
  std::ofstream(bundles_ / "x.bin") << "1";
  std::ofstream(bundles_ / "keep.txt") << "1";
  auto a = plan({}, {});
  EXPECT_TRUE(a.files_to_process.empty());
  EXPECT_TRUE(a.bundles_to_download.empty());
  EXPECT_FALSE(fs::exists(bundles_ / "x.bin"));
  EXPECT_TRUE(fs::exists(bundles_ / "keep.txt"));
}

TEST_F(Planning, BundleCacheSweepKeepsWhatThisRunCanUseAndNothingElseOfItsOwn) {
  const RequiredSizes need = {{"exact", 10}, {"short", 10}, {"zero", 0}, {"linked", 4}, {"resume", 10}};
  const fs::path outside = tmp_.path() / "outside.bin";
  std::ofstream(outside) << std::string(64, 'o');
  struct Entry {
    std::string name;
    std::size_t size;  // a regular file of this many bytes, except where planted otherwise
    bool kept;
  } entries[] = {
      {"exact.bin", 10, true},        // as long as needed: cached
      {"short.bin", 9, false},        // one byte short: truncated
      {"zero.bin", 0, true},          // nothing of it needed: cached whatever its length
      {"gone.bin", 5, false},         // no needed bundle names it: stale
      {"old.bin.bin", 5, false},      // examined as "old.bin", which is not needed
      {"notes.txt", 5, true},         // not a bundle file
      {"\xff.bin", 5, true},          // not UTF-8: left alone
      {"resume.bin.part", 3, true},   // still to download: resumed later
      {"exact.bin.part", 3, false},   // cached already: nothing to resume
      {"gone.bin.part", 3, false},    // not needed
      {"linked.bin", 0, false},       // a link, however long its target: no bundle
      {"resume.100.span", 3, true},   // a span of a bundle still to download: left to planning
      {"exact.0.span", 3, false},     // cached already
      {"gone.7.span", 3, false},      // not needed
      {"resume.0100.span", 3, true},  // not a name the engine writes: not its own
  };
  for (const auto& e : entries) std::ofstream(bundles_ / e.name) << std::string(e.size, 'x');
  fs::remove(bundles_ / "linked.bin");
  fs::create_symlink(outside, bundles_ / "linked.bin");

  test::LogCapture logs;
  BundleCacheSweep sweep = sweep_bundle_cache(bundles_.string(), need);
  EXPECT_EQ(sweep.cached, (std::unordered_set<std::string>{"exact", "zero"}));
  EXPECT_EQ(sweep.stale_removed, 6u);  // gone.bin, old.bin.bin, two partial and two span files
  EXPECT_EQ(sweep.span_files.at("resume"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 3}}));
  EXPECT_EQ(sweep.span_files.size(), 1u);
  for (const auto& e : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(bundles_ / e.name)), e.kept) << e.name;
  EXPECT_EQ(fs::file_size(outside), 64u);
  EXPECT_EQ(logs.count(log::Level::Warn, "Cached bundle short is truncated (9 bytes, expected >= 10)"), 1u);
  EXPECT_EQ(logs.count(log::Level::Info, "Cleaning up 6 stale bundle files"), 1u);

  // A folder that cannot be listed keeps nothing and removes nothing.
  BundleCacheSweep none = sweep_bundle_cache((tmp_.path() / "missing").string(), need);
  EXPECT_TRUE(none.cached.empty());
  EXPECT_EQ(none.stale_removed, 0u);
}

// A bundle whose needed chunks leave part of it out is fetched span by span, near ranges merged; whole when
// a file that needs it has no hash or when the spans would take all of it.
TEST_F(Planning, BundlesAreFetchedBySpansOnlyWhenFileHashesCheckThem) {
  // "g" is up to date and names the end of bundle B, so B reaches to byte 501000 though "f" needs less.
  const FileSpec g{"g", "hg", {ck(0, 1000, "cg", "B", 500000, 1000)}};
  touch("g");
  struct Case {
    const char* name;
    std::string hash;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // (bundle offset, length) of f's chunks
    std::vector<BundleSpan> spans;
  } cases[] = {
      {"far apart", "hf", {{1000, 100}, {400000, 100}}, {{1000, 1100, 1000}, {400000, 400100, 400000}}},
      {"closer than the gap", "hf", {{200000, 100}, {1000, 100}}, {{1000, 200100, 1000}}},
      {"no hash to check by", "", {{1000, 100}, {400000, 100}}, {}},
      {"all of it", "hf", {{0, 250000}, {250000, 251000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec f{"f", c.hash, {}};
    for (const auto& [boff, len] : c.chunks)
      f.chunks.push_back(ck(f.chunks.size() * 10, 10, "c" + std::to_string(boff), "B", boff, len));
    auto a = plan({g, f}, {g});
    ASSERT_TRUE(a.bundles_to_download.contains("B"));
    if (c.spans.empty()) {
      EXPECT_FALSE(a.bundle_spans.contains("B"));
      EXPECT_EQ(a.total_download_bytes, a.required_size.at("B"));
    } else {
      EXPECT_EQ(a.bundle_spans.at("B"), c.spans);
      std::uint64_t bytes = 0;
      for (const auto& sp : c.spans) bytes += sp.end - sp.start;
      EXPECT_EQ(a.total_download_bytes, bytes);
    }
  }
}

// What an earlier run left of a bundle's spans is continued: a span file that reaches a span's first byte
// (the partial bundle file counting as the span file from byte 0); the rest goes.
TEST_F(Planning, SpanFilesOfEarlierRunsAreContinuedOrRemoved) {
  const FileSpec g{"g", "hg", {ck(0, 1000, "cg", "B", 500000, 1000)}};
  const FileSpec f{"f", "hf", {ck(0, 10, "c1", "B", 1000, 100), ck(10, 10, "c2", "B", 400000, 100)}};
  touch("g");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> left;  // entry name, size
    std::vector<std::uint64_t> file_starts;
    std::vector<std::string> kept;
  } cases[] = {
      {"nothing left", {}, {1000, 400000}, {}},
      {"files reaching the spans",
       {{"B.900.span", 150}, {"B.400000.span", 0}, {"B.950.span", 60}, {"B.5.span", 10}, {"C.0.span", 4}},
       {900, 400000},
       {"B.900.span", "B.400000.span"}},
      {"a partial bundle file", {{"B.bin.part", 2000}}, {0, 400000}, {"B.0.span"}},
      {"a partial file beside a span file from byte 0",
       {{"B.bin.part", 2000}, {"B.0.span", 10}},
       {1000, 400000},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundles_);
    fs::create_directories(bundles_);
    for (const auto& [name, size] : c.left) std::ofstream(bundles_ / name) << std::string(size, 'x');
    auto a = plan({g, f}, {g});
    std::vector<std::uint64_t> starts;
    for (const auto& sp : a.bundle_spans.at("B")) starts.push_back(sp.file_start);
    EXPECT_EQ(starts, c.file_starts);
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(bundles_)) present.push_back(e.path().filename().string());
    std::sort(present.begin(), present.end());
    auto kept = c.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(present, kept);
  }
}

TEST_F(Planning, ABundleFolderThatIsNotAFolderIsReplacedAndNothingOutsideItIsSwept) {
  // "b1" is needed up to byte 40; "old" is no longer needed.
  const std::vector<FileSpec> now = {{"f", "h", {ck(0, 4, "A", "b1", 0, 40)}}};
  const fs::path outside = tmp_.path() / "outside";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to an outside folder", [&] { fs::create_directory_symlink(outside, bundles_); }},
      {"link to a game folder", [&] { fs::create_directory_symlink(game_ / "data", bundles_); }},
      {"dangling link", [&] { fs::create_symlink(tmp_.path() / "nowhere", bundles_); }},
      {"file", [&] { std::ofstream(bundles_) << "x"; }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(bundles_.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundles_);
    for (const auto& dir : {outside, game_ / "data"}) {
      fs::create_directories(dir);
      std::ofstream(dir / "old.bin") << "not ours";
      std::ofstream(dir / "b1.bin") << std::string(64, 'y');
    }
    c.plant();
    auto a = plan(now, {});
    EXPECT_TRUE(a.cached_bundles.empty());
    ASSERT_TRUE(prepare_bundle_dir(bundles_.string()).ok());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundles_)));
    EXPECT_TRUE(fs::is_empty(bundles_));
    for (const auto& dir : {outside, game_ / "data"}) {
      EXPECT_TRUE(fs::exists(dir / "old.bin")) << dir;
      EXPECT_TRUE(fs::exists(dir / "b1.bin")) << dir;
    }
  }
  // Inside the folder, a link in a bundle's name is no bundle, however long its own length.
  fs::create_symlink(outside / std::string(60, 'l') / "b1.bin", bundles_ / "b1.bin");
  EXPECT_TRUE(plan(now, {}).bundles_to_download.contains("b1"));
  EXPECT_TRUE(fs::exists(outside / "b1.bin"));
}

TEST(ObsoleteFiles, ExactPathsInPreviousOrderWithDuplicates) {
  auto files = [](std::vector<std::string> paths) {
    std::vector<FileSpec> out;
    for (auto& p : paths) out.push_back(FileSpec{p, "", {}});
    return out;
  };
  struct Case {
    std::vector<std::string> before, now, expected;
  } cases[] = {
      {{}, {"a"}, {}},
      {{"a", "b"}, {}, {"a", "b"}},
      {{"old/x", "Keep", "keep"}, {"new/x", "keep"}, {"old/x", "Keep"}},
      {{"d", "e", "d"}, {"e"}, {"d", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_obsolete_files(files(c.before), files(c.now)), c.expected);
}

}  // namespace
}  // namespace dhv::patch
