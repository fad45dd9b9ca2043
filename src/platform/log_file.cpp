/*
 * Turns log records into single text lines and appends them to a capped file or standard output.
 * Both sinks format a record before taking their mutex and call write_all while holding it, so
 * threads sharing one sink do not mix their lines. FileSink::write_line opens the file if no
 * descriptor is held, re-creates it if the line would not fit, writes, then counts the bytes.
 * Failures there go to report, not to the caller.
 */
#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file_io.hpp"

namespace dhv::log {
namespace {

// An offset beyond this either way is not a real time zone; such a conversion is not trusted.
constexpr long kMaxUtcOffsetSeconds = 25 * 3600 + 59 * 60 + 59;

void report(std::string_view line, std::string_view what, int error) {
  // The log itself cannot take this report; standard error is the last place left.
  std::string text =
      fmt::format("Failed to write log line {}: {}: {}\n", quoted(line), what, std::strerror(error));
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace

std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message) {
  std::tm tm{};
  bool local = localtime_r(&when, &tm) != nullptr && tm.tm_gmtoff <= kMaxUtcOffsetSeconds &&
               tm.tm_gmtoff >= -kMaxUtcOffsetSeconds;
  // gmtime_r fills the same struct again, so no field of a rejected local time is printed.
  if (!local) gmtime_r(&when, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 2 print as 2026-03.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), target, message);
}

Result<std::shared_ptr<FileSink>, std::string> FileSink::open(const std::filesystem::path& dir,
                                                              std::string file_name,
                                                              std::uint64_t max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create log directory {}: {}", dir.string(), ec.message()));
  std::shared_ptr<FileSink> sink(new FileSink(dir / file_name, max_bytes));
  if (auto r = sink->open_file(false); !r) return err(std::move(r.error()));
  // A leftover file already at the limit is replaced before the first line. No lock is needed, as
  // nobody else holds the sink yet.
  if (sink->size_ >= max_bytes && !sink->recreate()) {
    return err(
        fmt::format("Failed to re-create log file {}: {}", sink->path_.string(), std::strerror(errno)));
  }
  return sink;
}

FileSink::~FileSink() = default;

Result<void, std::string> FileSink::open_file(bool truncate) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  UniqueFd fd(::open(path_.c_str(), flags, 0600));
  if (!fd) return err(fmt::format("Failed to open log file {}: {}", path_.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno ? errno : EINVAL;
    return err(fmt::format("Failed to open log file {}: {}", path_.string(), std::strerror(e)));
  }
  // The members change only after both checks, so a failed open leaves them as they were. st_size
  // starts the count with what the file already holds.
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

bool FileSink::recreate() {
  fd_.reset();
  size_ = 0;
  // ENOENT is fine because the name is already free. On failure fd_ stays empty, so the next
  // write_line tries to open the file again.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
  return open_file(true).ok();
}

void FileSink::write(Level level, std::string_view target, std::string_view message) {
  write_line(format_line(std::time(nullptr), level, target, message));
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!fd_ && !open_file(false)) {
    report(line, "cannot open the log file", errno ? errno : EIO);
    return;
  }
  // With max_ 100 and size_ 90, a 10-byte line still fits and an 11-byte line starts a new file. A
  // line longer than the limit goes into an empty file whole, as re-creating that would gain
  // nothing.
  if (size_ != 0 && size_ + line.size() > max_ && !recreate()) {
    report(line, "cannot re-create the log file", errno ? errno : EIO);
    return;
  }
  if (auto w = write_all(fd_.get(), line); !w) {
    report(line, "cannot write the log file", w.error().os_code);
    return;
  }
  size_ += line.size();
}

void StdoutSink::write(Level level, std::string_view target, std::string_view message) {
  std::string line = format_line(std::time(nullptr), level, target, message);
  std::lock_guard lock(mu_);
  if (auto w = write_all(STDOUT_FILENO, line); !w)
    report(line, "cannot write standard output", w.error().os_code);
}

}  // namespace dhv::log
