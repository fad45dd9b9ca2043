// The log plug-in's outputs: one line per record, "[date][time][LEVEL][target] message", to a size-capped
// file that is deleted and started again when it would grow too large, and to standard output.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace dhv::log {

inline constexpr std::uint64_t kMaxLogFileBytes = 10'000'000;

// "[2026-03-07][18:05:09][INFO][target] message\n" for the given moment in local time (UTC when the local
// conversion fails or its offset is out of range).
std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message);

// Appends lines to <dir>/<name>, deleting and re-creating the file before a line that would take it past the
// limit. The file is opened without following a symbolic link, since the directory may be a shared temporary
// one.
class FileSink : public Sink {
 public:
  // Creates the directory if needed and opens the file; fails with a text naming the path and the error.
  static Result<std::shared_ptr<FileSink>, std::string> open(const std::filesystem::path& dir,
                                                             std::string file_name,
                                                             std::uint64_t max_bytes = kMaxLogFileBytes);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(Level level, std::string_view target, std::string_view message) override;
  // Writes one already formatted line (with its line feed); the unit the size rule works on.
  void write_line(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  FileSink(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}
  Result<void, std::string> open_file(bool truncate);
  bool recreate();

  std::mutex mu_;
  std::filesystem::path path_;
  std::uint64_t max_;
  std::uint64_t size_ = 0;
  UniqueFd fd_;
};

// Writes each line to standard output and flushes it as one piece.
class StdoutSink : public Sink {
 public:
  void write(Level level, std::string_view target, std::string_view message) override;

 private:
  std::mutex mu_;
};

}  // namespace dhv::log
