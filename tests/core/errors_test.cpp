// The patch error's kinds and texts as the interface shows them, and the error chain's text.
#include "core/errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/utf8.hpp"

namespace dhv::core {
namespace {

using K = PatchError::Kind;

// Builds the expected tail of a system error from strerror at run time, so the tests follow the
// platform's own wording. For code 2 on Linux in the C locale it gives "No such file or directory
// (os error 2)".
std::string os_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

TEST(PatchError, FromIoChoosesKindByErrno) {
  struct Case {
    int code;
    K kind;
    const char* prefix;
  };
  // Codes with a kind of their own read "cannot ...", while EIO and EISDIR fall through to Io and
  // read "failed to ...". Each prefix stops after the opening parenthesis, because the loop
  // appends os_text of the code and the closing one.
  const Case cases[] = {
      {ENOENT, K::NotFound, "Not found: cannot write to /g/a.pak ("},
      {EACCES, K::PermissionDenied, "Permission denied: cannot write to /g/a.pak ("},
      {EPERM, K::PermissionDenied, "Permission denied: cannot write to /g/a.pak ("},
      {EBUSY, K::FileInUse, "File in use by another process: cannot write to /g/a.pak ("},
      {ENOSPC, K::DiskFull, "Out of disk space: cannot write to /g/a.pak ("},
      {EROFS, K::ReadOnlyFilesystem, "Read-only filesystem: cannot write to /g/a.pak ("},
      {EIO, K::Io, "I/O error: failed to write to /g/a.pak ("},
      {EISDIR, K::Io, "I/O error: failed to write to /g/a.pak ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Path and operation stay the same for every row, so the errno alone decides the kind and the
    // wording.
    PatchError e = from_io("/g/a.pak", IoOperation::WriteTo, IoError::from_errno(c.code));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), std::string(c.prefix) + os_text(c.code) + ")");
  }
  // std::error_code from the file-system library carries the same numbers.
  EXPECT_EQ(from_io("x", IoOperation::Open, std::make_error_code(std::errc::no_space_on_device)).kind(),
            K::DiskFull);
}

// With no errno the kind follows the IoErrorKind, and the parentheses hold just the custom
// message, without an "(os error N)" part. UnexpectedEof has no patch kind of its own and ends up
// with the I/O wording.
TEST(PatchError, FromIoWithoutErrnoUsesItsKindAndMessage) {
  auto nf = from_io("p", IoOperation::Read, IoError::custom(IoErrorKind::NotFound, "gone"));
  EXPECT_EQ(nf.kind(), K::NotFound);
  EXPECT_EQ(nf.to_string(), "Not found: cannot read p (gone)");
  auto pd = from_io("p", IoOperation::Read, IoError::custom(IoErrorKind::PermissionDenied, "no"));
  EXPECT_EQ(pd.kind(), K::PermissionDenied);
  auto other = from_io("p", IoOperation::Read, IoError::custom(IoErrorKind::UnexpectedEof, "short read"));
  EXPECT_EQ(other.to_string(), "I/O error: failed to read p (short read)");
}

TEST(PatchError, OperationTexts) {
  // Each text must read on directly into the path, which is why ReadMetadata brings its own
  // preposition: "failed to read metadata for f (m)". IoErrorKind::Other keeps every row on the
  // I/O wording.
  const std::pair<IoOperation, const char*> ops[] = {
      {IoOperation::CreateDirectory, "create directory"},
      {IoOperation::CreateFile, "create file"},
      {IoOperation::Open, "open"},
      {IoOperation::WriteTo, "write to"},
      {IoOperation::Read, "read"},
      {IoOperation::Rename, "rename"},
      {IoOperation::Remove, "remove"},
      {IoOperation::ReadMetadata, "read metadata for"},
      {IoOperation::MemoryMap, "memory-map"},
  };
  for (auto [op, text] : ops) {
    EXPECT_EQ(from_io("f", op, IoError::custom(IoErrorKind::Other, "m")).to_string(),
              fmt::format("I/O error: failed to {} f (m)", text));
  }
}

TEST(PatchError, OtherKindsDisplay) {
  struct Case {
    PatchError e;
    std::string text;
  };
  // An absent SQLite message becomes "an SQLite error" and an absent code drops its parenthesis,
  // so {19, nullopt} ends in "an SQLite error (code 19)". An empty path is not special and leaves
  // "at :". The network rows show that a cause may be a string, another PatchError, an error chain
  // or an IoError, and that its full text follows the last colon.
  const Case cases[] = {
      {from_db("/g/game.db", "open", SqliteError{14, "unable to open database file"}),
       "Database error (open) at /g/game.db: unable to open database file (code 14)"},
      {from_db("", "execute save_manifest", SqliteError{19, std::nullopt}),
       "Database error (execute save_manifest) at : an SQLite error (code 19)"},
      {from_db("d", "c", SqliteError{std::nullopt, "msg"}), "Database error (c) at d: msg"},
      {from_db("d", "c", SqliteError{}), "Database error (c) at d: an SQLite error"},
      {from_network("https://h/m.json", "fetch manifest", std::string("timeout")),
       "Network error (fetch manifest) for https://h/m.json: timeout"},
      {from_network("u", "op", PatchError::corrupt("bad crc")),
       "Network error (op) for u: Corrupt data: bad crc"},
      {from_network_error("u", "get", ErrorChain{{"outer", "middle", "inner"}}),
       "Network error (get) for u: outer: middle: inner"},
      {from_network_error("u", "get", IoError::from_errno(ECONNRESET)),
       "Network error (get) for u: " + os_text(ECONNRESET)},
      {PatchError::corrupt("x"), "Corrupt data: x"},
      {PatchError::cancelled(), "Operation cancelled"},
      {PatchError::other("plain text"), "plain text"},
      {PatchError::other(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(PatchError, InvalidUtf8PathShowsReplacementCharacter) {
  // The byte ff can never start a sequence and gives one replacement; e2 82 is the start of a
  // three-byte sequence cut off by the dot and gives one more. Hence two replacement characters
  // between "a" and ".pak".
  auto e = from_io(std::string("/g/a\xff\xe2\x82.pak"), IoOperation::Open,
                   IoError::custom(IoErrorKind::Other, "m"));
  EXPECT_EQ(e.to_string(), "I/O error: failed to open /g/a\xEF\xBF\xBD\xEF\xBF\xBD.pak (m)");
}

TEST(PatchError, CopiesAreEqual) {
  PatchError a = from_io("/p", IoOperation::Rename, IoError::from_errno(EBUSY));
  PatchError b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.to_string(), a.to_string());
}

TEST(FormatErrorChain, JoinsCausesOutermostFirst) {
  EXPECT_EQ(format_error_chain(ErrorChain{{"only"}}), "only");
  EXPECT_EQ(format_error_chain(ErrorChain{{"a: x", "x"}}), "a: x: x");  // nothing de-duplicated
  try {
    // The innermost throw runs first and each handler wraps the exception it is handling, so the
    // last one thrown, "outer", is the one that reaches the final catch.
    try {
      try {
        throw std::runtime_error("inner");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("middle"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    // Catching by reference keeps the nested part attached. A copy into a plain std::exception
    // would slice it off and lose "middle" and "inner".
    EXPECT_EQ(format_error_chain(e), "outer: middle: inner");
  }
}

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // After ed only 80 to 9f may follow, so in the surrogate row ed, a0 and 80 are each replaced on
  // their own, giving three. In the overlong row c0 is never a legal lead byte and af is a stray
  // continuation, giving two. The last row passes its length because construction from a plain
  // literal would stop at the NUL.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xe2\x82", false, "a\xEF\xBF\xBD"},                            // truncated sequence: one replacement
      {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// A small tmpfs of its own, in a child with a mount namespace of its own, filled up either by bytes or by
// files: each way ENOSPC reads as what ran out. The child answers with the error text (or why it could not
// mount, which skips the test).
std::string enospc_text_on_full_tmpfs(const std::string& options, bool fill_with_files) {
  // mkdtemp overwrites the six X's in place, so this must be a writable array. The child mounts on
  // the resulting name and the parent removes it.
  char dir[] = "/tmp/dhv-enospc-XXXXXX";
  if (!::mkdtemp(dir)) return "SKIP mkdtemp";
  int fds[2];
  if (::pipe(fds) != 0) return "SKIP pipe";
  // Only the child changes its mounts; the process running the tests keeps its own view of the
  // file system.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Does not return, so callers need no branch after it. _exit skips the exit handlers and the
    // flushing of stdio buffers that the child copied from the test process, which would otherwise
    // print output twice.
    auto answer = [&](const std::string& text) {
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    };
    // The order matters: first a private copy of the mount table, then private propagation from
    // the root down so that the new mount cannot spread back to the host, then the tmpfs. The
    // chain stops at the first failure, so errno still belongs to that call.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir, "tmpfs", 0, options.c_str()) != 0) {
      answer(std::string("SKIP cannot mount a tmpfs here: ") + std::strerror(errno));
    }
    // Large blocks fill the disk in few writes: with size=256k at most four of these 64 KiB blocks
    // fit.
    std::string big(64 * 1024, 'x');
    // There is no end condition; the loop is left only through answer(), once an open or a write
    // fails.
    for (int i = 0;; ++i) {
      const std::string path = std::string(dir) + "/f" + std::to_string(i);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      // When filling with files, this is where the limit shows: the files stay empty and use up
      // inodes, not space.
      if (fd < 0) answer(from_io(path, IoOperation::CreateFile, IoError::last()).to_string());
      // When filling with bytes, the first file takes all the writes until one fails, so the close
      // below is reached only when filling with files.
      while (!fill_with_files) {
        if (::write(fd, big.data(), big.size()) < 0) {
          answer(from_io(path, IoOperation::WriteTo, IoError::last()).to_string());
        }
      }
      ::close(fd);
    }
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The parent has closed its own write end above; otherwise this read would never see end of file
  // after the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The exit status is not examined. A child that died without answering leaves the text empty,
  // which is no "SKIP" and fails the prefix check.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::rmdir(dir);  // the tmpfs went with the child's mount namespace
  return out;
}

TEST(PatchError, RunningOutOfInodesSaysNoMoreFilesCanBeCreated) {
  // The first row has room for bytes but few inodes, the second the reverse, yet both calls fail
  // with the same ENOSPC.
  struct Case {
    const char* options;
    bool files;
    const char* prefix;
  } cases[] = {
      {"size=4m,nr_inodes=8", true,
       "No more files can be created on this disk (all of its inodes are in use"},
      {"size=256k,nr_inodes=1000", false, "Out of disk space: cannot write to "},
  };
  for (const auto& c : cases) {
    const std::string text = enospc_text_on_full_tmpfs(c.options, c.files);
    // Skipping returns from the whole test, so if the first row cannot mount, the second is not
    // tried.
    if (text.rfind("SKIP", 0) == 0) GTEST_SKIP() << text;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(os_text(ENOSPC) + ")")) << text;
  }
}

}  // namespace
}  // namespace dhv::core
