/*
 * Maps a whole regular file for reading, taking its descriptor and size from ReadOnlyFile. data_
 * and size_ move together, since munmap needs both, and a null data_ means there is nothing to
 * unmap.
 */
#include "platform/mmap.hpp"

#include <sys/mman.h>

#include <utility>

#include "platform/read_only_file.hpp"

namespace dhv {

Result<MappedFile, IoError> MappedFile::open(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file.ok()) return err(std::move(file).error());
  MappedFile m;
  // mmap refuses a length of zero, so an empty file keeps null and 0.
  if (file->size() > 0) {
    const auto size = static_cast<std::size_t>(file->size());
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file->fd(), 0);
    if (p == MAP_FAILED) return err(IoError::last());
    m.data_ = static_cast<const unsigned char*>(p);
    m.size_ = size;
  }
  return m;  // the mapping stays valid once the file is closed
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this test a self-move would unmap the object's own memory.
  if (this != &o) {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace dhv
