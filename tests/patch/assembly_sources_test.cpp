// Where assembled pieces come from: bundle ranges decoded and bounded, undecodable bundles dropped, and
// local pieces read from files on disk.
#include "patch/assembly_sources.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "e2e_support.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

using core::PatchError;
using test::TempDir;
using test::e2e::zstd_frame;

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so a
// read that follows sees all the bytes. An existing file is truncated first, which lets a test
// replace a bundle in place.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string as_text(const std::vector<unsigned char>& v) {
  return std::string(v.begin(), v.end());
}

// Member order matters: the bundle path is taken from the temporary directory and the state is
// built from the cancel flag, so both sources must be declared first.
struct BundleFixture : ::testing::Test {
  TempDir dir;
  std::string bundle_dir = dir.path().string();
  std::atomic<bool> cancel{false};
  PipelineState state{cancel};

  // Writes bundle "b1" as: "xx" + frame(a) + frame(b) and returns the two frame sizes.
  std::pair<size_t, size_t> write_bundle(const std::string& a, const std::string& b) {
    auto fa = zstd_frame(a), fb = zstd_frame(b);
    // The two leading bytes put the first frame at offset 2 and the second at 2 plus the first
    // frame's size. They also give the tests a range at offset 0 that is not a zstd frame.
    write_file(dir / "b1.bin", "xx" + fa + fb);
    return {fa.size(), fb.size()};
  }
  bool bundle_exists() { return std::filesystem::exists(dir / "b1.bin"); }
};

TEST_F(BundleFixture, DecodesOneOrSeveralFramesEndingAtTheLastByte) {
  auto [sa, sb] = write_bundle("hello", "world!");
  auto one = read_bundle_piece(state, bundle_dir, {"b1", 0, 5, 2, sa, {}});
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  EXPECT_EQ(as_text(*one), "hello");
  // One range may cover adjacent frames: their outputs are joined, and the declared length is the
  // sum, 5 + 6 = 11.
  auto both = read_bundle_piece(state, bundle_dir, {"b1", 0, 11, 2, sa + sb, {}});
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  EXPECT_EQ(as_text(*both), "helloworld!");
  // A successful read leaves the open file registered in the state for later pieces.
  EXPECT_TRUE(state.find_bundle_file("b1"));
}

TEST_F(BundleFixture, RangeBeyondTheEndKeepsTheBundle) {
  auto [sa, sb] = write_bundle("hello", "world!");
  const uint64_t size = 2 + sa + sb;
  struct Case {
    uint64_t offset, len;
    std::string want;
  };
  // The first range ends one byte past the file. The second would wrap to 1 in 64-bit arithmetic
  // and look valid, so the expected message carries the true sum, 2^64 + 1.
  const Case cases[] = {
      {2, sa + sb + 1, fmt::format("Bundle b1 chunk range invalid: {} > {}", size + 1, size)},
      {UINT64_MAX, 2, fmt::format("Bundle b1 chunk range invalid: 18446744073709551617 > {}", size)},
  };
  for (const auto& c : cases) {
    auto r = read_bundle_piece(state, bundle_dir, {"b1", 0, 5, c.offset, c.len, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Corrupt data: " + c.want);
    // A bad range says nothing against the bundle's bytes, so the file stays. The second case also
    // reads the bundle written before the loop.
    EXPECT_TRUE(bundle_exists());
  }
}

TEST_F(BundleFixture, UndecodableRangesDeleteTheBundle) {
  struct Case {
    std::string name;
    // A function rather than a value, because the frame sizes are known only once the bundle has
    // been written.
    std::function<BundlePiece(size_t, size_t)> piece;
    std::string want;
  };
  // Each range lies inside the file, so the failure comes from decoding. In the last case "hello"
  // has 5 bytes but the message says 4: output stops one byte past the declared 3, enough to prove
  // the mismatch.
  const Case cases[] = {
      {"cut inside a frame", [](size_t sa, size_t) { return BundlePiece{"b1", 0, 5, 2, sa - 1, {}}; },
       "Failed to decompress chunk from bundle b1: incomplete frame"},
      {"not zstd", [](size_t, size_t) { return BundlePiece{"b1", 0, 5, 0, 2, {}}; },
       "Failed to decompress chunk from bundle b1: "},
      {"shorter than declared", [](size_t sa, size_t) { return BundlePiece{"b1", 0, 6, 2, sa, {}}; },
       "Decompressed chunk size mismatch in bundle b1: 5 != 6"},
      {"longer than declared", [](size_t sa, size_t) { return BundlePiece{"b1", 0, 3, 2, sa, {}}; },
       "Decompressed chunk size mismatch in bundle b1: 4 != 3"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, since the case before it deleted the file.
    auto [sa, sb] = write_bundle("hello", "world!");
    test::LogCapture logs;
    auto r = read_bundle_piece(state, bundle_dir, c.piece(sa, sb));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), PatchError::Kind::CorruptData) << c.name;
    // A substring match, because the text after the colon in the "not zstd" case is left open.
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_FALSE(bundle_exists()) << c.name;
    // The cached handle has to go along with the file, or later reads could still reach the
    // rejected bytes through it.
    EXPECT_FALSE(state.find_bundle_file("b1")) << c.name;
  }
}

TEST_F(BundleFixture, DecodedOutputIsBoundedByTheDeclaredLength) {
  // 8 MiB of zeros compress to a few KiB; a chunk that claims 10 bytes must not inflate them all.
  std::string zeros(8 << 20, '\0');
  auto frame = zstd_frame(zeros);
  write_file(dir / "b1.bin", frame);
  auto r = read_bundle_piece(state, bundle_dir, {"b1", 0, 10, 0, frame.size(), {}});
  ASSERT_FALSE(r.ok());
  // Decoding gives up at 10 + 1 bytes, so the message shows 11 and not the full 8 MiB.
  EXPECT_NE(r.error().text().find("11 != 10"), std::string::npos);

  // And a length from a lying manifest reserves nothing up front.
  write_file(dir / "b1.bin", zstd_frame("tiny"));
  // The declared length is 2^50 bytes, 1 PiB. Allocating it before decoding would fail, whereas
  // here the 4 decoded bytes are reported against it.
  auto huge =
      read_bundle_piece(state, bundle_dir, {"b1", 0, uint64_t(1) << 50, 0, zstd_frame("tiny").size(), {}});
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().text().find("4 != 1125899906842624"), std::string::npos);
}

TEST_F(BundleFixture, PieceLongerThanTheReadWindowDecodes) {
  // Incompressible bytes, so the compressed range spans several 1 MiB reads.
  std::string raw(3 << 20, '\0');
  // A fixed seed makes the bytes the same on every run. It must not be zero, because the xorshift
  // steps below would then yield only zeros.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : raw) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  auto frame = zstd_frame(raw);
  // Guards the test's premise: more than 2 MiB of compressed data cannot fit in two 1 MiB reads.
  ASSERT_GT(frame.size(), std::size_t{2} << 20);
  write_file(dir / "b1.bin", "xx" + frame);
  std::vector<unsigned char> window, out(5, 'p');
  auto r = read_bundle_piece(state, bundle_dir, {"b1", 0, raw.size(), 2, frame.size(), {}}, window, out, 5);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The result is a view into the caller's buffer, starting at the given position, so it is valid
  // only while that buffer is not reallocated.
  EXPECT_EQ(r->data(), out.data() + 5);
  ASSERT_EQ(r->size(), raw.size());
  EXPECT_EQ(std::memcmp(r->data(), raw.data(), raw.size()), 0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "ppppp");  // bytes before `at` are kept
  EXPECT_LE(window.size(), std::size_t{1} << 20);
}

TEST_F(BundleFixture, OpenBundleFilesStayBounded) {
  const std::string frame = zstd_frame("abc");
  // Eight more distinct bundles than the limit, so earlier ones have to be closed along the way.
  for (std::size_t i = 0; i < PipelineState::kMaxOpenBundles + 8; ++i) {
    const std::string id = fmt::format("b{}", i);
    write_file(dir / (id + ".bin"), frame);
    auto r = read_bundle_piece(state, bundle_dir, {id, 0, 3, 0, frame.size(), {}});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  EXPECT_EQ(state.cached_bundle_files(), PipelineState::kMaxOpenBundles);
  // One that was dropped is opened again.
  auto again = read_bundle_piece(state, bundle_dir, {"b0", 0, 3, 0, frame.size(), {}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(as_text(*again), "abc");
}

TEST_F(BundleFixture, MissingBundleFileIsAnOpenError) {
  auto r = read_bundle_piece(state, bundle_dir, {"nope", 0, 1, 0, 1, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::NotFound);
  EXPECT_EQ(r.error().op(), core::IoOperation::Open);
}

TEST_F(BundleFixture, ConcurrentReadersShareOneOpenFileThatSurvivesDiscard) {
  auto [sa, sb] = write_bundle("hello", "world!");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The sizes are copied into named captures, since lambdas cannot capture structured bindings
    // before C++20.
    threads.emplace_back([&, first = sa, second = sb] {
      for (int k = 0; k < 50; ++k)
        if (auto r = read_bundle_piece(state, bundle_dir, {"b1", 0, 6, 2 + first, second, {}});
            r && as_text(*r) == "world!")
          ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 50 reads, each of which must decode the second frame correctly.
  EXPECT_EQ(ok.load(), 400);
  auto held = state.find_bundle_file("b1");
  ASSERT_TRUE(held);
  discard_bundle(state, bundle_dir, "b1");
  EXPECT_FALSE(bundle_exists());
  // Only this test's pointer remains, so the state has let go of its own.
  EXPECT_EQ(held.use_count(), 1);
  unsigned char first = 0;
  ASSERT_TRUE(held->read_at(0, 1, &first).ok());
  EXPECT_EQ(first, 'x');  // still readable after the file is gone
}

TEST(LocalPiece, ReadsRangeRejectsShortSourceAndReopensAfterEvict) {
  TempDir dir;
  write_file(dir / "src.bin", "0123456789");
  ReaderCache cache;
  std::vector<unsigned char> buf;
  auto r = read_local_piece(cache, buf, dir.path().string(), {"src.bin", 0, 4, 3});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->begin(), r->end()), "3456");

  // Offset 7 leaves 3 of the 10 bytes, one short of the 4 asked for. The second offset plus its
  // length wraps to 0, so a plain end check would accept it.
  for (LocalPiece bad : {LocalPiece{"src.bin", 0, 4, 7}, LocalPiece{"src.bin", 0, UINT64_MAX, 1}}) {
    auto e = read_local_piece(cache, buf, dir.path().string(), bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().op(), core::IoOperation::Read);
    EXPECT_EQ(e.error().path(), dir / "src.bin");
  }
  auto missing = read_local_piece(cache, buf, dir.path().string(), {"gone.bin", 0, 1, 0});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().op(), core::IoOperation::Open);

  // The cache is keyed by the full path, not by the relative name the piece carries.
  const std::string full = (dir / "src.bin").string();
  EXPECT_TRUE(cache.holds(full));
  evict_reader(cache, full);
  EXPECT_FALSE(cache.holds(full));
  write_file(dir / "src.bin", "abcdefghij");  // replaced: the fresh reader sees the new file
  auto again = read_local_piece(cache, buf, dir.path().string(), {"src.bin", 0, 2, 0});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(again->begin(), again->end()), "ab");
}

TEST(LocalPiece, CacheStaysBounded) {
  TempDir dir;
  ReaderCache cache;
  std::vector<unsigned char> buf;
  // Twice as many distinct files as the cache may hold, so it has to drop readers to stay at its
  // limit.
  for (size_t i = 0; i < ReaderCache::kMaxOpen * 2; ++i) {
    write_file(dir / fmt::format("f{}", i), "abc");
    ASSERT_TRUE(read_local_piece(cache, buf, dir.path().string(), {fmt::format("f{}", i), 0, 1, 0}).ok());
  }
  EXPECT_EQ(cache.size(), ReaderCache::kMaxOpen);
}

}  // namespace
}  // namespace dhv::patch
