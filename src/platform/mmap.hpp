// A read-only memory mapping of a whole file, unmapped when the last owner lets go.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace dhv {

class MappedFile {
 public:
  // Maps the file read-only; an empty file gives an empty mapping.
  static Result<MappedFile, IoError> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  MappedFile() = default;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace dhv
