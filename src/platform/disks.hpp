// Mounted file systems with their mount points and the space available to this user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dhv {

struct Disk {
  std::string mount_point;
  std::uint64_t available_bytes = 0;  // free to an unprivileged user
  std::uint64_t total_bytes = 0;
};

// A fresh list from the mount table, in its order; file systems that cannot be queried are left out.
std::vector<Disk> list_disks();

// The disk whose mount point is the longest prefix of `path`, compared component by component (of equal
// lengths, the one listed last); none when no mount point matches.
std::optional<Disk> find_disk_for_path(const std::vector<Disk>& disks, const std::filesystem::path& path);

// Whether the file system holding `path` (or its nearest existing ancestor) has run out of inodes while bytes
// are still free: ENOSPC there means no more files can be created, not that the disk is full. False when it
// cannot be told (a file system that reports no inode count, or no ancestor that can be queried).
bool inodes_exhausted(const std::filesystem::path& path);

}  // namespace dhv
