// A folder that does not tell letter case apart, as exFAT, vfat and NTFS drives are: a small FUSE
// pass-through over a backing folder whose lookups ignore letter case and Unicode normalisation. By default
// it reports the backing files' inode numbers and caches nothing; with `default_caching` it keeps FUSE's own
// defaults, as drivers on players' drives do (names cached for a second, inode numbers of FUSE's making, so
// two spellings of one file report different inodes). Needs /dev/fuse and the right to mount; when either is
// missing, start() says why.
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
                                                     std::string& why_not, bool default_caching = false);
  virtual ~CaseInsensitiveMount() = default;  // unmounts

 protected:
  CaseInsensitiveMount() = default;
};

}  // namespace dhv::test
