// Reading and writing through descriptors (every byte, past short counts and signals), writing whole files,
// and creating or opening the files of our own that lie in folders others write to as well (the game folder,
// the install folder): never through a link, never blocking on a FIFO.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace dhv {

// Calls `call` (a system call answering -1 with errno on failure) again for as long as a signal interrupts
// it; its first other answer. The one place that knows about EINTR.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Writes every byte to `fd`, retrying short writes and interruptions. A write that takes nothing is an EIO
// error, so a stuck descriptor never spins.
Result<void, IoError> write_all(int fd, std::string_view bytes);
Result<void, IoError> write_all(int fd, const void* data, std::size_t size);
// The same at `offset`, leaving the file position alone.
Result<void, IoError> pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Reads exactly `size` bytes from `offset`; a file that ends first is an UnexpectedEof error ("failed to
// fill whole buffer").
Result<void, IoError> pread_exact(int fd, void* out, std::size_t size, std::uint64_t offset);

// One read of at most `size` bytes, retried when interrupted: the count, 0 at the end of the stream.
Result<std::size_t, IoError> read_some(int fd, void* out, std::size_t size);

// Creates or truncates `path` (created with `mode` before the umask), writes every byte, fsyncs when
// `durable`.
Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       bool durable);

// Whether the status is that of a regular file with no other name: one we may write into and delete as our
// own without reaching, through a second name, a file that lies elsewhere.
inline bool is_sole_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}
// The status of the entry `name` of the folder open at `dir` (never followed as a link) when is_sole_file
// holds for it; none otherwise, also when it cannot be looked up.
std::optional<struct stat> sole_file_at(int dir, const std::string& name);

// What stands at the name of a private file when it is not a regular file of its own.
enum class ForeignEntry {
  Refuse,   // fail, leaving the entry as it is
  Replace,  // unlink the entry (a link goes, never what it points to) and create the file afresh
};

struct PrivateFileError {
  enum class Cause {
    Link,        // a symbolic link, or a regular file with other names (a hard link)
    NotRegular,  // a FIFO, socket, device or folder
    Io,          // any other failure
  };
  Cause cause = Cause::Io;
  IoError io;  // for Link and NotRegular, a message that says what was found
};

// Opens `path` read-write as a regular file that has no other name, creating it with exactly `mode` when it
// is missing and setting an existing one to exactly `mode` (so a file from an older, laxer version is
// tightened before anything is written to it). The last component is never followed as a link and a FIFO
// never blocks the open. `truncate` empties the file.
Result<UniqueFd, PrivateFileError> open_private_file(const std::filesystem::path& path, mode_t mode,
                                                     ForeignEntry foreign, bool truncate);

// open_private_file with Replace and truncate, then writes `bytes`.
Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode = 0600);

}  // namespace dhv
