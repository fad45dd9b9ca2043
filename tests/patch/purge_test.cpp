#include "patch/purge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

using test::LogCapture;
using test::TempDir;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Purge, QuietForMissingAndWarnsForDirectories) {
  TempDir dir;
  LogCapture logs;
  ensure_purge_file((dir / "missing").string());
  EXPECT_FALSE(test::e2e::logged(logs, "Failed to purge"));
  std::filesystem::create_directory(dir / "sub");
  ensure_purge_file((dir / "sub").string());
  EXPECT_TRUE(test::e2e::logged(logs, "Failed to purge file"));

  write_file(dir / "x", "1");
  std::filesystem::create_directory(dir / "d");
  write_file(dir / "d" / "y", "1");
  ensure_purge_files({"x", "d/y", "gone"}, dir.path().string());
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d" / "y"));
}

// An old path that names the very file of a new path (a second name of it: on a folder that does not tell
// letter case apart, "Data.pak" is "data.pak") is never purged.
TEST(Purge, KeepsAnEntryThatIsAFileOfTheNewManifest) {
  TempDir dir;
  write_file(dir / "data.pak", "new bytes");
  ASSERT_EQ(::link((dir / "data.pak").c_str(), (dir / "Data.pak").c_str()), 0);
  write_file(dir / "old.pak", "old");
  LogCapture logs;
  ensure_purge_files({"Data.pak", "old.pak"}, dir.path().string(), {FileSpec{"data.pak", "", {}}});
  EXPECT_EQ(read_file(dir / "Data.pak"), "new bytes");
  EXPECT_EQ(read_file(dir / "data.pak"), "new bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "old.pak"));
  EXPECT_EQ(
      logs.count(log::Level::Info, "Kept Data.pak: it is the same file as data.pak of the new manifest"), 1u);
}

// A folder that lists both spellings as entries of their own tells them apart: the old one goes. The
// engine's own entries never do, whatever an old manifest listed.
TEST(Purge, ByFoldedNameNeedsBothNamesListedAndSparesTheEnginesEntries) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Data");
  write_file(dir / "Data/x.pak", "old");
  std::filesystem::create_directories(dir / "data");
  write_file(dir / "data/x.pak", "new");
  write_file(dir / "game.db", "db");
  write_file(dir / "Game.db-journal", "journal");
  ensure_purge_files({"Data/x.pak", "game.db", "Game.db-journal"}, dir.path().string(),
                     {FileSpec{"data/x.pak", "", {}}});
  EXPECT_FALSE(std::filesystem::exists(dir / "Data/x.pak"));
  EXPECT_EQ(read_file(dir / "data/x.pak"), "new");
  EXPECT_EQ(read_file(dir / "game.db"), "db");
  EXPECT_EQ(read_file(dir / "Game.db-journal"), "journal");
}

}  // namespace
}  // namespace dhv::patch
