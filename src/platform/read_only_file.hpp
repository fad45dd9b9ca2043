// A file opened read-only for positioned reads from any number of threads, closed when the last owner lets
// go. Reading through it copies only the bytes asked for, with no mapping to set up or tear down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace dhv {

class ReadOnlyFile {
 public:
  // Opens a regular file and notes its size.
  static Result<ReadOnlyFile, IoError> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }

  // Reads exactly `length` bytes from `offset` into `out`; a file that ends first is an UnexpectedEof error.
  Result<void, IoError> read_at(std::uint64_t offset, std::size_t length, unsigned char* out) const;

 private:
  ReadOnlyFile() = default;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace dhv
