// The file-descriptor owner closes exactly once.
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace dhv
