// The assembly stage: files built from local and downloaded pieces, in which order, by how many workers, and
// how cancel and failures end it.
#include "patch/assembly.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <fstream>
#include <future>
#include <thread>

#include "e2e_support.hpp"
#include "patch/validation.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

using core::PatchError;
using test::TempDir;
using test::e2e::zstd_frame;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A hand-made plan over a small bundle store: bundles are written on demand, files are declared piece by
// piece.
struct Plan {
  explicit Plan(const std::filesystem::path& game)
      : game_dir(game.string()), bundle_dir(game_dir + "/.bundles") {
    std::filesystem::create_directories(bundle_dir);
  }
  std::string game_dir, bundle_dir;
  BundleAnalysis a;
  std::map<std::string, std::string> bundles;  // id -> bytes

  // Appends a compressed chunk to bundle `id`; returns its spec for a file offset.
  ChunkSpec bundle_chunk(const std::string& id, const std::string& plain, uint64_t offset) {
    auto frame = zstd_frame(plain);
    ChunkSpec c{offset, plain.size(), "crc-" + plain, bundles[id].size(), frame.size(), id};
    bundles[id] += frame;
    return c;
  }
  void add_file(const std::string& path, const std::string& content, std::vector<ChunkSpec> downloads,
                std::vector<LocalChunk> locals = {}, bool hash = true) {
    size_t index = a.files_to_process.size() + 100;  // indices need not be positions
    AnalyzedFileInfo f{path,  hash ? file_hash_of(content.data(), content.size()) : "",
                       {},    game_dir + "/" + path,
                       index, content.size()};
    for (const auto& c : downloads) {
      auto& fb = a.file_bundles[index];
      if (std::find(fb.begin(), fb.end(), c.bundle_crc) == fb.end()) {
        fb.push_back(c.bundle_crc);
        a.bundle_files[c.bundle_crc].push_back(index);
        a.bundle_file_counts[c.bundle_crc]++;
      }
    }
    a.download_chunks[index] = std::move(downloads);
    a.local_chunks[index] = std::move(locals);
    a.files_to_process.push_back(std::move(f));
  }
  void store_all(PipelineState& state) {
    for (const auto& [id, bytes] : bundles) {
      write_file(bundle_dir + "/" + id + ".bin", bytes);
      state.mark_bundle_available(id);
    }
  }
  bool bundle_on_disk(const std::string& id) {
    return std::filesystem::exists(bundle_dir + "/" + id + ".bin");
  }
};

struct AssemblyFixture : ::testing::Test {
  TempDir dir;
  Plan plan{dir.path()};
  std::atomic<bool> cancel{false};
  PipelineState state{cancel};
  std::atomic<uint64_t> processed{0}, files{0}, bytes{0};

  Result<void, PatchError> run(unsigned workers) {
    return assemble_files_pipeline(plan.a, plan.game_dir, plan.bundle_dir, state, {processed, files, bytes},
                                   workers);
  }
};

TEST_F(AssemblyFixture, BuildsFilesFromLocalAndBundlePiecesAndReleasesBundles) {
  write_file(dir / "old.bin", "....LOCAL....");
  write_file(dir / "dir/target.bin", "stale content to be replaced");
  auto c1 = plan.bundle_chunk("shared", "head-", 0);
  auto c2 = plan.bundle_chunk("shared", "-tail", 10);
  // target.bin = "head-" + "LOCAL" (from old.bin) + "-tail"
  plan.add_file("dir/target.bin", "head-LOCAL-tail", {c1, c2},
                {LocalChunk{ChunkSpec{5, 5, "l", 0, 0, "x"}, 4, "old.bin"}});
  plan.add_file("second.bin", "head-", {plan.bundle_chunk("shared", "head-", 0)});
  plan.add_file("empty.bin", "", {});
  plan.store_all(state);

  test::LogCapture logs;
  auto r = run(2);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_file(dir / "dir/target.bin"), "head-LOCAL-tail");
  EXPECT_EQ(read_file(dir / "second.bin"), "head-");
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dir/target.bin.dhv_tmp"));
  EXPECT_FALSE(plan.bundle_on_disk("shared"));  // released after its last file
  EXPECT_FALSE(state.find_bundle_file("shared"));
  EXPECT_EQ(files.load(), 3u);
  EXPECT_EQ(processed.load(), 15u + 5u);
  EXPECT_EQ(bytes.load(), 20u);
  EXPECT_FALSE(test::e2e::logged(logs, "Waiting for"));
}

TEST_F(AssemblyFixture, WorkersWaitForBundlesAnnouncedLater) {
  plan.add_file("a.bin", "alpha", {plan.bundle_chunk("b1", "alpha", 0)});
  test::LogCapture logs;
  // The bundle arrives only once the worker says it waits for it, however slowly the worker starts.
  std::thread late([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test::e2e::logged(logs, "[Worker 0] Waiting for 1 bundles for a.bin: [\"b1\"]") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    plan.store_all(state);
  });
  auto r = run(1);
  late.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(test::e2e::logged(logs, "[Worker 0] Waiting for 1 bundles for a.bin: [\"b1\"]"));
  EXPECT_TRUE(test::e2e::logged(logs, "[Worker 0] All bundles ready, proceeding with a.bin"));
}

TEST_F(AssemblyFixture, DownloadErrorReachesWaitingWorkers) {
  plan.add_file("a.bin", "alpha", {plan.bundle_chunk("b1", "alpha", 0)});
  state.set_download_error(PatchError::network("u", "download after 3 retries", "refused"));
  auto r = run(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Network);
}

TEST_F(AssemblyFixture, CancelWhileWaitingEndsCancelled) {
  plan.add_file("a.bin", "alpha", {plan.bundle_chunk("b1", "alpha", 0)});
  cancel.store(true);
  auto r = run(1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST_F(AssemblyFixture, HashMismatchIsReportedOverTheNotFoundItCauses) {
  // Many files share bundle "b"; one of them declares a wrong hash, which deletes "b" under the others.
  for (int i = 0; i < 30; ++i) {
    std::string content = "content-" + std::to_string(i);
    plan.add_file(fmt::format("f{:02}.bin", i), content, {plan.bundle_chunk("b", content, 0)});
  }
  plan.a.files_to_process[15].file_hash = std::string(32, '0');
  plan.store_all(state);
  auto r = run(4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::CorruptData) << r.error().to_string();
  EXPECT_NE(r.error().text().find("Assembled file hash mismatch for f15.bin"), std::string::npos);
  EXPECT_FALSE(plan.bundle_on_disk("b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f15.bin.dhv_tmp"));
  EXPECT_TRUE(cancel.load());
}

TEST_F(AssemblyFixture, HandsOutLargestFirstAndSucceedsWithSpareWorkers) {
  plan.add_file("small.bin", "s", {}, {}, false);
  plan.add_file("large.bin", "lll", {}, {}, false);
  plan.add_file("mid.bin", "mm", {}, {}, false);
  for (auto& f : plan.a.files_to_process) {
    // Empty chunk lists leave zero-filled files of total_size bytes.
    f.file_hash.clear();
  }
  test::LogCapture logs;
  ASSERT_TRUE(run(1).ok());
  auto recs = logs.lines();
  std::vector<std::string> order;
  for (const auto& rec : recs)
    if (rec.message.find("] Assembled ") != std::string::npos) order.push_back(rec.message);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_NE(order[0].find("large.bin"), std::string::npos);
  EXPECT_NE(order[2].find("small.bin"), std::string::npos);
  EXPECT_EQ(read_file(dir / "large.bin"), std::string(3, '\0'));
  ASSERT_TRUE(run(8).ok());
}

TEST_F(AssemblyFixture, TakesFirstTheFilesWhoseBundlesAreThere) {
  // The larger file comes first in size order, but its bundle arrives only after the smaller file is done.
  plan.add_file("big.bin", "big-content", {plan.bundle_chunk("late", "big-content", 0)});
  plan.add_file("small.bin", "s", {plan.bundle_chunk("early", "s", 0)});
  for (const auto& [id, content] : plan.bundles) write_file(plan.bundle_dir + "/" + id + ".bin", content);
  state.mark_bundle_available("early");
  test::LogCapture logs;
  // The late bundle arrives once the worker, done with the small file, has started waiting for it.
  auto waiting = [&] {
    for (const auto& rec : logs.lines())
      if (rec.message.find("Waiting for 1 bundles for big.bin") != std::string::npos) return true;
    return false;
  };
  std::thread late([&] {
    while (!waiting() && !cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.mark_bundle_available("late");
  });
  auto r = run(1);
  late.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<std::string> order;
  for (const auto& rec : logs.lines())
    if (rec.message.find("] Assembled ") != std::string::npos) order.push_back(rec.message);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_NE(order[0].find("small.bin"), std::string::npos);
  EXPECT_NE(order[1].find("big.bin"), std::string::npos);
  EXPECT_TRUE(test::e2e::logged(logs, "[Worker 0] Waiting for 1 bundles for big.bin: [\"late\"]"));
  EXPECT_TRUE(test::e2e::logged(logs, "[Worker 0] All bundles ready, proceeding with big.bin"));
  EXPECT_EQ(read_file(dir / "big.bin"), "big-content");
}

// 1 MiB of bytes that differ from piece to piece and compress well.
std::string mib_piece(int i) {
  std::string s(1 << 20, static_cast<char>('a' + i % 26));
  for (std::size_t k = 0; k < s.size(); k += 4096) s[k] = static_cast<char>(i);
  return s;
}

TEST_F(AssemblyFixture, LargeFilesAreWrittenBySeveralWorkersAndHashedInOrder) {
  // 20 pieces of 1 MiB over two bundles, one copied from a file on disk and one missing (a gap left zero),
  // or, in the last case, every piece overlapping the one before it by one byte: the later piece wins, as
  // when a single worker writes them in order.
  struct Case {
    std::string name;
    bool overlap;
    bool wrong_hash;
  };
  const Case cases[] = {{"gap and local piece", false, false},
                        {"overlapping pieces", true, false},
                        {"hash mismatch", false, true}};
  for (const auto& c : cases) {
    TempDir d;
    Plan p(d.path());
    std::atomic<bool> stop{false};
    PipelineState st(stop);
    const std::uint64_t step = c.overlap ? (1 << 20) - 1 : (1 << 20);
    std::string expected(step * 19 + (1 << 20), '\0'), hashed;
    std::vector<ChunkSpec> downloads;
    std::vector<LocalChunk> locals;
    for (int i = 0; i < 20; ++i) {
      const std::string piece = mib_piece(i);
      const std::uint64_t offset = step * i;
      if (!c.overlap && i == 9) continue;  // the gap
      expected.replace(offset, piece.size(), piece);
      hashed += piece;
      if (!c.overlap && i == 5) {
        write_file(d / "old.bin", "xyz" + piece);
        locals.push_back(LocalChunk{ChunkSpec{offset, piece.size(), "l", 0, 0, "x"}, 3, "old.bin"});
      } else {
        downloads.push_back(p.bundle_chunk(i % 2 ? "odd" : "even", piece, offset));
      }
    }
    p.add_file("data/huge.pak", expected, downloads, locals);
    p.a.files_to_process.back().file_hash =
        c.wrong_hash ? std::string(32, '0') : file_hash_of(hashed.data(), hashed.size());
    p.store_all(st);
    std::atomic<uint64_t> processed_n{0}, files_n{0}, bytes_n{0};
    test::LogCapture logs;
    auto r = assemble_files_pipeline(p.a, p.game_dir, p.bundle_dir, st, {processed_n, files_n, bytes_n}, 4);
    if (c.wrong_hash) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().text().find("Assembled file hash mismatch for data/huge.pak"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(d / "data/huge.pak.dhv_tmp")) << c.name;
      EXPECT_FALSE(p.bundle_on_disk("odd")) << c.name;
      EXPECT_FALSE(p.bundle_on_disk("even")) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_TRUE(read_file(d / "data/huge.pak") == expected) << c.name;
    EXPECT_EQ(files_n.load(), 1u) << c.name;
    EXPECT_EQ(processed_n.load(), expected.size()) << c.name;
    EXPECT_EQ(bytes_n.load(), hashed.size()) << c.name;
    EXPECT_FALSE(p.bundle_on_disk("odd")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(d / "data/huge.pak.dhv_tmp")) << c.name;
    const std::string counts =
        c.overlap ? "20 chunks assembled (0 local + 20 bundle)" : "19 chunks assembled (1 local + 18 bundle)";
    EXPECT_TRUE(test::e2e::logged(logs, counts)) << c.name;
  }
}

// A large file's later segment, written first, waits for its turn to be hashed while the worker of the first
// segment is held in open() on a FIFO source. Neither a cancel nor that worker's failure may leave the
// waiting worker behind: the stage ends once the held worker is let go.
TEST_F(AssemblyFixture, ASegmentWaitingForItsTurnEndsOnCancelOrOnAnEarlierSegmentsFailure) {
  constexpr std::uint64_t kMiB = 1 << 20;
  for (const bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancel while the first segment is held" : "the first segment fails");
    TempDir d;
    Plan p(d.path());
    std::atomic<bool> stop{false};
    PipelineState st(stop);
    ASSERT_EQ(::mkfifo((d / "held").c_str(), 0600), 0);
    write_file(d / "src.bin", std::string(20 * kMiB, 'x'));
    std::vector<LocalChunk> locals{LocalChunk{ChunkSpec{0, kMiB, "l", 0, 0, "x"}, 0, "held"}};
    for (std::uint64_t i = 1; i < 20; ++i)
      locals.push_back(LocalChunk{ChunkSpec{i * kMiB, kMiB, "l", 0, 0, "x"}, i * kMiB, "src.bin"});
    p.add_file("big.pak", std::string(20 * kMiB, 'x'), {}, locals);
    // A file whose bundle never comes keeps the other worker from finding the queue drained before the large
    // file's segments are handed out.
    p.add_file("later.pak", "later", {p.bundle_chunk("b", "later", 0)});
    std::atomic<uint64_t> processed_n{0}, files_n{0}, bytes_n{0};
    std::promise<Result<void, PatchError>> ended;
    auto result = ended.get_future();
    std::thread stage([&] {
      ended.set_value(
          assemble_files_pipeline(p.a, p.game_dir, p.bundle_dir, st, {processed_n, files_n, bytes_n}, 2));
    });
    // The second worker has written its segment and waits for the first to be hashed.
    while (bytes_n.load() < 4 * kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (cancel_first) stop.store(true);
    // Lets the held worker go: its source turns out empty.
    UniqueFd writer(::open((d / "held").c_str(), O_WRONLY | O_CLOEXEC));
    writer.reset();
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the waiting worker never woke";
      std::_Exit(1);
    }
    stage.join();
    auto r = result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(files_n.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(d / "big.pak"));
  }
}

TEST_F(AssemblyFixture, NothingToAssembleStartsNoWorker) {
  test::LogCapture logs;
  ASSERT_TRUE(run(4).ok());
  EXPECT_TRUE(test::e2e::logged(logs, "No files to assemble!"));
}

// Every legal file name gets a temporary name within the 255-byte limit that still ends in the suffix; the
// usual "<name>.dhv_tmp" stays wherever it fits.
TEST(TemporaryPath, FitsTheNameLimitForEveryLegalName) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  const std::string names[] = {
      "a.pak",
      std::string(247, 'n'),
      std::string(248, 'n'),
      std::string(255, 'n'),
      std::string(213, 'n') + e_acute + std::string(40, 'x'),  // a cut there would split the character
      std::string(127, 'x') + e_acute + e_acute + e_acute + e_acute + std::string(120, 'y'),
  };
  for (const auto& name : names) {
    const std::string tmp = temporary_path("/g/dir/" + name);
    SCOPED_TRACE(name.size());
    ASSERT_EQ(tmp.rfind("/g/dir/", 0), 0u);
    const std::string tmp_name = tmp.substr(7);
    EXPECT_LE(tmp_name.size(), 255u);
    EXPECT_TRUE(tmp_name.ends_with(".dhv_tmp"));
    EXPECT_TRUE(is_valid_utf8(tmp_name));
    if (name.size() <= 247) {
      EXPECT_EQ(tmp_name, name + ".dhv_tmp");
    }
  }
  // Long names that share their first 250 bytes still get temporary names of their own.
  const std::string common(250, 'c');
  EXPECT_NE(temporary_path("/g/" + common + "aaaaa"), temporary_path("/g/" + common + "bbbbb"));
  EXPECT_EQ(temporary_path("bare.pak"), "bare.pak.dhv_tmp");
}

// Names at the limit install and assemble like any other: the temporary file fits beside them.
TEST_F(AssemblyFixture, NamesAtTheByteLimitAreAssembled) {
  for (std::size_t len : {247u, 248u, 255u}) {
    const std::string name = "deep/" + std::string(len, 'L');
    plan.add_file(name, "0123456789abcdef",
                  {plan.bundle_chunk(fmt::format("b{}", len), "0123456789abcdef", 0)});
  }
  plan.store_all(state);
  auto r = run(2);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  for (std::size_t len : {247u, 248u, 255u}) {
    EXPECT_EQ(read_file(dir / "deep" / std::string(len, 'L')), "0123456789abcdef") << len;
  }
  EXPECT_EQ(files.load(), 3u);
}

}  // namespace
}  // namespace dhv::patch
