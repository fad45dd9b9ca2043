/*
 * Builds a list of disks from the mount table, picks from such a list the one a path lies on, and
 * asks a file system about its inodes. The pick compares path text only, so links in the path are
 * not resolved and relative paths do not match an absolute mount point.
 */
#include "platform/disks.hpp"

#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>

namespace dhv {

std::vector<Disk> list_disks() {
  std::vector<Disk> out;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (!f) f = ::setmntent("/etc/mtab", "r");
  if (!f) return out;
  struct mntent entry {};
  char buf[4096];
  while (::getmntent_r(f, &entry, buf, sizeof buf)) {
    struct statvfs st {};
    if (::statvfs(entry.mnt_dir, &st) != 0) continue;
    Disk d;
    d.mount_point = entry.mnt_dir;
    // Block counts are in units of f_frsize; the cast keeps the product in 64 bits.
    d.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    d.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    out.push_back(std::move(d));
  }
  ::endmntent(f);
  return out;
}

namespace {
bool is_component_prefix(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    // Whole components must agree: /data holds /data/x but not /database.
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}
}  // namespace

std::optional<Disk> find_disk_for_path(const std::vector<Disk>& disks, const std::filesystem::path& path) {
  std::optional<Disk> best;
  for (const auto& d : disks) {
    if (!is_component_prefix(d.mount_point, path)) continue;
    if (!best || d.mount_point.size() >= best->mount_point.size()) best = d;
  }
  return best;
}

bool inodes_exhausted(const std::filesystem::path& path) {
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) return st.f_files > 0 && st.f_favail == 0 && st.f_bavail > 0;
    // The climb ends at "/", its own parent, or at the empty parent of a relative name.
    if (p.empty() || p == p.parent_path()) return false;
  }
}

}  // namespace dhv
