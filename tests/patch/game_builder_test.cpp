// The synthetic versions are what the engine is tested and benchmarked on: check that they are what they
// claim.
#include "gamegen/game_builder.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>

#include "patch/download.hpp"
#include "platform/mmap.hpp"
#include "support/fake_app.hpp"

namespace dhv::gamegen {
namespace {

// Checks built game versions against themselves: the manifest text must parse back to the
// in-memory file list, each bundle must hash to its own id, and each chunk must decompress to the
// bytes its file holds at that offset. The helper does this for one version; the test runs it on a
// first version and on the next one built from it. A failed ASSERT leaves only the helper, so the
// test still goes on to its own comparisons.
void expect_consistent(const GameVersion& v) {
  auto parsed = patch::parse_manifest_json(v.manifest_text());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), v.files);
  EXPECT_TRUE(patch::check_manifest_layout(v.files).ok());
  for (const auto& id : v.bundle_ids) {
    auto m = MappedFile::open(v.bundle_path(id));
    ASSERT_TRUE(m.ok()) << id;
    EXPECT_EQ(patch::bundle_id_of(m->view()), id);
  }
  for (const auto& f : v.files) {
    EXPECT_EQ(file_hash_of(v.files_dir / f.path), f.file_hash) << f.path;
    auto file = MappedFile::open(v.files_dir / f.path);
    ASSERT_TRUE(file.ok());
    for (const auto& c : f.chunks) {
      auto bundle = MappedFile::open(v.bundle_path(c.bundle_crc));
      ASSERT_TRUE(bundle.ok());
      std::string out(c.length, '\0');
      std::size_t n =
          ZSTD_decompress(out.data(), out.size(), bundle->data() + c.bundle_offset, c.length_in_bundle);
      // ZSTD_decompress reports an error as a huge size_t, so this one comparison catches failed
      // and short output alike.
      ASSERT_EQ(n, c.length) << f.path;
      EXPECT_EQ(out, file->view().substr(c.offset, c.length)) << f.path;
    }
  }
}

TEST(GameBuilder, VersionsAreSelfConsistentAndDeterministic) {
  test::TempDir dir;
  BuildOptions o;
  o.seed = 3;
  o.file_count = 20;
  auto v1 = build_version(dir / "v1", o);
  expect_consistent(v1);
  EXPECT_EQ(build_version(dir / "again", o).files, v1.files);

  auto v2 = build_next_version(v1, dir / "v2", VersionDelta{.seed = 4});
  expect_consistent(v2);
  std::size_t same = 0, changed = 0;
  for (const auto& f : v2.files) {
    const auto* old = v1.find(f.path);
    if (old && old->file_hash == f.file_hash) ++same;
    if (old && old->file_hash != f.file_hash) ++changed;
  }
  EXPECT_GT(same, 0u);
  EXPECT_GT(changed, 0u);
  // same + changed is the number of v2 paths v1 also had; a removed file is in neither count.
  EXPECT_GT(v2.files.size(), same + changed);  // some files were added
}

}  // namespace
}  // namespace dhv::gamegen
