#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/fake_app.hpp"

namespace dhv {
namespace {

TEST(UniqueFd, ClosesExactlyOnceAndReportsWhatCloseSaid) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  UniqueFd moved = std::move(write_end);
  EXPECT_FALSE(write_end);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.close(), 0);  // nothing left to close
  char c;
  EXPECT_EQ(::read(read_end.get(), &c, 1), 0);  // the write end is really gone: end of stream

  // A descriptor that was closed behind the owner's back: the failure is reported, not hidden.
  UniqueFd stale(::dup(read_end.get()));
  ASSERT_TRUE(stale);
  ASSERT_EQ(::close(stale.get()), 0);
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale);
}

// The listing answers every name but "." and "..", each once, however far the descriptor was read before, and
// leaves the descriptor open for its owner.
TEST(EntryNames, ListsEveryNameOnceFromTheStartAndLeavesTheDescriptorOpen) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_symlink("nowhere", dir / "link");
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const std::vector<std::string> all = {"file", "link", "sub"};
  for (int round = 0; round < 2; ++round) {  // the second round reads a descriptor the first read to its end
    std::vector<std::string> names = entry_names(fd.get());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, all) << "round " << round;
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);
  }
  EXPECT_TRUE(entry_names(-1).empty());
  UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(entry_names(file.get()).empty());
}

}  // namespace
}  // namespace dhv
