#include "patch/remediation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/database.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

using core::from_io;
using core::IoOperation;
using core::PatchError;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code unlink_path(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return last_error();
}

std::error_code rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return last_error();
}

void sleep_for(std::chrono::milliseconds ms) {
  std::this_thread::sleep_for(ms);
}

constexpr std::chrono::milliseconds kBusyPauses[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1200)};

}  // namespace

namespace detail {

std::error_code add_owner_write(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // A link may point anywhere, even out of the game directory: its target's permissions are not ours to
  // change.
  if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::operation_not_supported);
  if (::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  return {};
}

VoidResult run_with_remediation(RemedyKind kind, const std::string& path, const RemedyOps& ops) {
  const bool is_remove = kind == RemedyKind::Remove;
  const IoOperation op = is_remove ? IoOperation::Remove : IoOperation::Rename;
  std::error_code ec = ops.attempt();
  if (!ec) return {};
  PatchError e = from_io(path, op, ec);

  if (e.kind() == PatchError::Kind::PermissionDenied) {
    if (std::error_code fix = ops.add_owner_write(path)) {
      if (is_remove) {
        log::debug(log::kRemediation, "Read-only clear failed on {}: {}; surfacing permission error", path,
                   IoError::from_code(fix).to_string());
      }
      return err(std::move(e));
    }
    std::error_code again = ops.attempt();
    if (!again) {
      log::info(log::kRemediation, "Cleared read-only on {} and {} successfully", path,
                is_remove ? "removed" : "renamed");
      return {};
    }
    // A remove reports what stopped it last; a rename keeps the first failure, which names the real obstacle.
    if (is_remove) return err(from_io(path, op, again));
    return err(std::move(e));
  }

  if (e.kind() == PatchError::Kind::FileInUse) {
    std::error_code last;
    for (int retry = 1; retry <= 3; ++retry) {
      auto pause = kBusyPauses[retry - 1];
      ops.pause(pause);
      last = ops.attempt();
      if (!last) {
        log::info(log::kRemediation, "File lock on {} cleared after retry #{} ({}ms)", path, retry,
                  pause.count());
        return {};
      }
    }
    return err(from_io(path, op, last));
  }
  return err(std::move(e));
}

}  // namespace detail

VoidResult remove_with_remediation(const std::string& path) {
  detail::RemedyOps ops{[&] { return unlink_path(path); }, sleep_for, detail::add_owner_write};
  return detail::run_with_remediation(detail::RemedyKind::Remove, path, ops);
}

VoidResult rename_with_remediation(const std::string& source, const std::string& destination) {
  detail::RemedyOps ops{[&] { return rename_path(source, destination); }, sleep_for, detail::add_owner_write};
  return detail::run_with_remediation(detail::RemedyKind::Rename, destination, ops);
}

void ensure_purge_file(const std::string& path) {
  log::debug(log::kFiles, "Purging file {}", path);
  if (::unlink(path.c_str()) == 0) return;
  int code = errno;
  if (code == ENOENT) return;
  log::warn(log::kFiles, "Failed to purge file {}: {}", path, IoError::from_errno(code).to_string());
}

void ensure_purge_files(const std::vector<std::string>& paths, const std::string& directory) {
  log::debug(log::kFiles, "Purging obsolete files");
  for (const auto& p : paths) ensure_purge_file(directory + "/" + p);
}

namespace {

// Entries of the game directory that belong to the engine, not to any manifest.
bool is_engine_entry(std::string_view rel) {
  const std::string_view db = core::kGameDbName;
  return rel == ".bundles" || rel == core::kPatchMarkerName ||
         (rel.starts_with(db) && (rel.size() == db.size() || rel[db.size()] == '-'));
}

bool clear_entry(const std::string& game_dir, std::string_view rel, bool folder, const char* why) {
  if (is_engine_entry(rel)) return false;
  const std::string full = game_dir + "/" + std::string(rel);
  std::error_code ec;
  if (folder) {
    std::filesystem::remove_all(full, ec);
  } else if (auto r = remove_with_remediation(full); !r) {
    log::warn(log::kFiles, "Could not clear {}: {}", full, r.error().to_string());
    return false;
  }
  if (ec) {
    log::warn(log::kFiles, "Could not clear {}: {}", full, IoError::from_code(ec).to_string());
    return false;
  }
  log::info(log::kFiles, "Cleared {}: {}", rel, why);
  return true;
}

}  // namespace

std::size_t clear_blocking_entries(const std::vector<FileSpec>& files, const std::string& game_dir) {
  // Every folder the manifest needs, gathered only once a folder stands in a file's place.
  std::optional<std::unordered_set<std::string_view>> folders;
  auto is_needed_folder = [&](std::string_view rel) {
    if (!folders) {
      folders.emplace();
      for (const auto& f : files) {
        std::string_view p = f.path;
        for (auto slash = p.find('/'); slash != p.npos; slash = p.find('/', slash + 1))
          folders->insert(p.substr(0, slash));
      }
    }
    return folders->contains(rel);
  };

  std::size_t cleared = 0;
  for (const auto& f : files) {
    const std::string_view path = f.path;
    struct stat st {};
    if (::stat((game_dir + "/" + f.path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    // From the top down, the first folder that exists as something else blocks; a link to a folder serves
    // as one. Nothing is cleared below a link (it may lead out of the game directory), and nothing can exist
    // below a missing or cleared entry.
    bool reachable = true;
    for (auto slash = path.find('/'); reachable && slash != path.npos; slash = path.find('/', slash + 1)) {
      const std::string_view rel = path.substr(0, slash);
      const std::string dir = game_dir + "/" + std::string(rel);
      if (::lstat(dir.c_str(), &st) != 0) {
        reachable = false;
      } else if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        reachable = false;
      } else if (!S_ISDIR(st.st_mode)) {
        cleared += clear_entry(game_dir, rel, false, "a folder of the new manifest belongs there");
        reachable = false;
      }
    }
    if (reachable && ::lstat((game_dir + "/" + f.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !is_needed_folder(path)) {
      cleared += clear_entry(game_dir, path, true, "a file of the new manifest belongs there");
    }
  }
  return cleared;
}

}  // namespace dhv::patch
