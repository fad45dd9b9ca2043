// Private files never written through what is planted at their name, and descriptor reads and writes that
// move every byte.
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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

// Positioned reads take exactly the range asked for or say the file ended; positioned writes leave the file
// position alone.
TEST(DescriptorIo, PositionedReadsAndWritesTakeExactlyTheirRange) {
  test::TempDir dir;
  const fs::path path = dir / "f";
  ASSERT_TRUE(write_whole_file(path, "0123456789", 0600, false).ok());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);

  struct Case {
    std::uint64_t offset;
    std::size_t size;
    const char* expected;  // nullptr: the file ends first
  };
  const Case cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {10, 0, ""}, {8, 4, nullptr}, {10, 1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string out(c.size, '?');
    auto r = pread_exact(fd.get(), out.data(), out.size(), c.offset);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(out, c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
    }
  }

  ASSERT_TRUE(pwrite_all(fd.get(), "ab", 2, 12).ok());
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(read_file(path), std::string("0123456789\0\0ab", 14));

  // A descriptor that cannot do the job reports the system's reason.
  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char byte = 0;
  EXPECT_EQ(write_all(read_only.get(), "x").error().os_code, EBADF);
  EXPECT_EQ(pwrite_all(read_only.get(), "x", 1, 0).error().os_code, EBADF);
  UniqueFd write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(read_some(write_only.get(), &byte, 1).error().os_code, EBADF);
  EXPECT_EQ(pread_exact(write_only.get(), &byte, 1, 0).error().os_code, EBADF);
}

void ignore_signal(int) {}

// Installs a handler that interrupts blocking calls (no SA_RESTART) for the test's lifetime.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// A signal that lands mid-write cuts the write short (or fails it with EINTR when nothing was taken yet); one
// that lands on a waiting read fails it with EINTR. Neither may lose, repeat or fail the transfer.
TEST(DescriptorIo, InterruptedAndShortTransfersStillMoveEveryByte) {
  InterruptingSignal interrupting;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd in(ends[0]), out(ends[1]);

  std::string sent(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4096);
  Result<void, IoError> wrote;
  std::thread writer([&] {
    wrote = write_all(out.get(), sent);
    out.reset();  // the reader sees the end, whatever happened
  });
  std::string received;
  char buf[4096];
  for (;;) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    auto n = read_some(in.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    received.append(buf, *n);
  }
  writer.join();
  ASSERT_TRUE(wrote.ok()) << wrote.error().to_string();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  in = UniqueFd(ends[0]);
  out = UniqueFd(ends[1]);

  Result<std::size_t, IoError> got = std::size_t{0};
  char byte = 0;
  std::thread reader([&] { got = read_some(in.get(), &byte, 1); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the read start waiting
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  ASSERT_TRUE(write_all(out.get(), "z").ok());
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(byte, 'z');
}

}  // namespace
}  // namespace dhv
