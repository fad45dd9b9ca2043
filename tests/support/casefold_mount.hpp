// A folder that does not tell letter case apart, as exFAT, vfat and NTFS drives are: a small FUSE
// pass-through over a backing folder whose lookups ignore ASCII letter case and which reports the backing
// files' inode numbers. Needs /dev/fuse and the right to mount; when either is missing, start() says why.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace dhv::test {

class CaseInsensitiveMount {
 public:
  // Mounts a pass-through of `backing` at `mount_point` (both existing folders); null with `why_not` filled
  // when it cannot be done here.
  static std::unique_ptr<CaseInsensitiveMount> start(const std::filesystem::path& backing,
                                                     const std::filesystem::path& mount_point,
                                                     std::string& why_not);
  virtual ~CaseInsensitiveMount() = default;  // unmounts

 protected:
  CaseInsensitiveMount() = default;
};

}  // namespace dhv::test
