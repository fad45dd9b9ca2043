// Owned file descriptors and folder listings: closed when their owner goes, movable, never copied; and the
// one way a folder's names are listed.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dhv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and answers what close(2) said (0, or -1 with errno set): where a file's last write error
  // surfaces. The owner is empty afterwards either way; an empty owner answers 0.
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

// An open directory stream (opendir, fdopendir), closed with closedir when its owner goes.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, CloseDir>;

// The names in the folder open at `dir`, in listing order, without "." and "..": from its start, whatever was
// read through `dir` before; `dir` itself stays open and its owner's. None when it cannot be listed (also for
// -1). Listing through a descriptor keeps to the folder it was opened on, whatever is renamed meanwhile.
std::vector<std::string> entry_names(int dir);

}  // namespace dhv
