// The driver's own helpers: clearing temporary files an interrupted run left behind.
#include "patch/driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_app.hpp"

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

}  // namespace
}  // namespace dhv::patch
