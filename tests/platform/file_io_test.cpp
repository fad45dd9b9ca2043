#include "platform/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/fake_app.hpp"
#include "support/planted.hpp"

namespace fs = std::filesystem;

namespace dhv {
namespace {

using test::Planted;
using Cause = PrivateFileError::Cause;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whatever stands at the name, nothing outside is written, nothing blocks, and the result is either our own
// owner-only regular file or a refusal that says why.
TEST(PrivateFile, NeverWritesThroughWhatIsPlantedAtTheName) {
  struct Case {
    Planted planted;
    std::optional<Cause> refused;  // with Refuse; nullopt = opened
    bool replaced_ok;              // with Replace
  };
  const Case cases[] = {
      {Planted::Nothing, std::nullopt, true},      {Planted::WideFile, std::nullopt, true},
      {Planted::LinkToOutside, Cause::Link, true}, {Planted::DanglingLink, Cause::Link, true},
      {Planted::Fifo, Cause::NotRegular, true},    {Planted::HardLink, Cause::Link, true},
      {Planted::Folder, Cause::NotRegular, false},
  };
  for (const auto& c : cases) {
    for (ForeignEntry foreign : {ForeignEntry::Refuse, ForeignEntry::Replace}) {
      SCOPED_TRACE(test::planted_name(c.planted) +
                   (foreign == ForeignEntry::Refuse ? " refuse" : " replace"));
      test::TempDir dir, elsewhere;
      const fs::path at = dir / "ours", outside = elsewhere / "theirs";
      test::plant(c.planted, at, outside);

      auto written = [&]() -> Result<void, PrivateFileError> {
        auto fd = open_private_file(at, 0600, foreign, /*truncate=*/true);
        if (!fd) return err(fd.error());
        EXPECT_TRUE(write_all(fd->get(), "ours").ok());
        return {};
      }();

      EXPECT_EQ(read_file(outside), test::kOutsideBytes);
      const bool opened = foreign == ForeignEntry::Refuse ? !c.refused : c.replaced_ok;
      ASSERT_EQ(written.ok(), opened) << (written ? "" : written.error().io.to_string());
      if (!opened && foreign == ForeignEntry::Refuse) {
        EXPECT_EQ(written.error().cause, *c.refused);
      }
      if (!opened) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);  // a wider file left by an older version is tightened
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_file(at), "ours");
    }
  }
}

TEST(PrivateFile, WritePrivateFileReplacesALinkAndSaysWhyItCannot) {
  test::TempDir dir, elsewhere;
  test::plant(Planted::LinkToOutside, dir / "marker", elsewhere / "theirs");
  ASSERT_TRUE(write_private_file(dir / "marker", "1").ok());
  EXPECT_EQ(read_file(dir / "marker"), "1");
  EXPECT_EQ(read_file(elsewhere / "theirs"), test::kOutsideBytes);

  fs::create_directory(dir / "folder");
  auto r = write_private_file(dir / "folder", "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, EISDIR);  // a folder cannot be unlinked: it stays, and so does the error
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace dhv
