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

}  // namespace dhv
