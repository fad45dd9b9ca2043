#include "patch/remediation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/database.hpp"
#include "patch/assembly.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/name_fold.hpp"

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

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& id) const { return std::hash<ino_t>()(id.ino) * 31 + id.dev; }
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

namespace {

// Where two paths of equal folded form part: the folder they share and the first names in it that differ.
struct Parting {
  std::string folder;  // relative to the game folder, "" for the game folder itself
  std::string_view a, b;
};

Parting parting_of(std::string_view a, std::string_view b) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end_a = std::min(a.find('/', start), a.size());
    const std::size_t end_b = std::min(b.find('/', start), b.size());
    std::string_view name_a = a.substr(start, end_a - start), name_b = b.substr(start, end_b - start);
    if (name_a != name_b || end_a == a.size() || end_b == b.size())
      return {std::string(a.substr(0, start ? start - 1 : 0)), name_a, name_b};
    start = end_a + 1;
  }
}

// Whether the folder's listing shows both names as entries of their own. A folder that ignores case or
// normalises Unicode lists one entry under one spelling, whatever its lookups answer for the other.
bool lists_both(const std::string& folder, std::string_view a, std::string_view b) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool seen_a = false, seen_b = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    seen_a = seen_a || name == a;
    seen_b = seen_b || name == b;
  }
  ::closedir(d);
  return seen_a && seen_b;
}

// Whether two paths of equal folded form are separate entries in the game folder, as its listing shows.
bool listed_apart(const std::string& game_dir, std::string_view a, std::string_view b) {
  const Parting p = parting_of(a, b);
  return lists_both(p.folder.empty() ? game_dir : game_dir + "/" + p.folder, p.a, p.b);
}

}  // namespace

void ensure_purge_files(const std::vector<std::string>& paths, const std::string& directory,
                        const std::vector<FileSpec>& keep) {
  log::debug(log::kFiles, "Purging obsolete files");
  // Where letter case or Unicode normalisation does not count, an old path can name the very file a new path
  // names (Data.pak became data.pak): deleting it would delete the new file. Such a path is kept unless the
  // folder lists both names apart; and, whatever the names, when it is the same file (device and inode) as a
  // new one. Both are gathered only once there is something to purge.
  std::optional<std::unordered_map<FileId, const std::string*, FileIdHash>> kept;
  std::optional<std::unordered_map<std::string, const std::string*>> folded;
  for (const auto& p : paths) {
    if (is_engine_entry(std::string_view(p).substr(0, p.find('/')))) continue;
    const std::string full = directory + "/" + p;
    if (!keep.empty()) {
      if (auto id = file_id(full)) {
        if (!kept) {
          kept.emplace();
          folded.emplace();
          for (const auto& f : keep) {
            if (auto k = file_id(directory + "/" + f.path)) kept->emplace(*k, &f.path);
            folded->emplace(fold_name(f.path), &f.path);
          }
        }
        const std::string* same = nullptr;
        if (auto it = kept->find(*id); it != kept->end()) {
          same = it->second;
        } else if (auto n = folded->find(fold_name(p));
                   n != folded->end() && *n->second != p && !listed_apart(directory, p, *n->second)) {
          same = n->second;
        }
        if (same) {
          log::info(log::kFiles, "Kept {}: it is the same file as {} of the new manifest", p, *same);
          continue;
        }
      }
    }
    ensure_purge_file(full);
  }
}

namespace {

// Whether two paths of equal folded form name one entry in this game folder. Where neither exists, a
// probe takes the first one's place for the look-up: its temporary name when both names fit one, else
// the name itself, created and removed again.
bool same_file_here(const std::string& game_dir, const std::string& a, const std::string& b) {
  const Parting p = parting_of(a, b);
  const std::string folder = p.folder.empty() ? game_dir : game_dir + "/" + p.folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  struct stat st {};
  std::string name_a(p.a), name_b(p.b), probe;
  if (::lstat((folder + "/" + name_a).c_str(), &st) != 0) {
    if (::lstat((folder + "/" + name_b).c_str(), &st) == 0) {
      std::swap(name_a, name_b);
    } else {
      const bool ours =
          name_a.size() + kTmpSuffix.size() <= kNameMax && name_b.size() + kTmpSuffix.size() <= kNameMax;
      if (ours) {
        name_a += kTmpSuffix;
        name_b += kTmpSuffix;
      }
      probe = folder + "/" + name_a;
      // What a stopped run left at a name of ours goes; the manifest's own name is never removed before it is
      // ours, since something may have appeared there since it was looked up.
      if (ours) ::unlink(probe.c_str());
      UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return false;
    }
  }
  const bool same = ::lstat((folder + "/" + name_b).c_str(), &st) == 0 && !lists_both(folder, name_a, name_b);
  if (!probe.empty()) ::unlink(probe.c_str());
  return same;
}

}  // namespace

VoidResult check_name_aliases(const std::vector<FileSpec>& files, const std::string& game_dir) {
  std::unordered_map<std::string, const std::string*> by_folded;
  by_folded.reserve(files.size());
  for (const auto& f : files) {
    auto [it, fresh] = by_folded.emplace(fold_name(f.path), &f.path);
    if (fresh || !same_file_here(game_dir, *it->second, f.path)) continue;
    return err(PatchError::other(fmt::format(
        "The manifest's paths {} and {} name the same file in {}: its file system does not tell letter case "
        "apart, so both cannot be installed there",
        *it->second, f.path, game_dir)));
  }
  return {};
}

namespace {

// Entries of the game directory that belong to the engine, not to any manifest: only at its top.
bool is_engine_path(std::string_view rel) {
  return is_engine_entry(rel.substr(0, rel.find('/')));
}

// Every folder that holds a path of the list.
std::unordered_set<std::string_view> folders_of(const std::vector<FileSpec>& files) {
  std::unordered_set<std::string_view> folders;
  for (const auto& f : files) {
    std::string_view p = f.path;
    for (auto slash = p.find('/'); slash != p.npos; slash = p.find('/', slash + 1))
      folders.insert(p.substr(0, slash));
  }
  return folders;
}

// What the game folder may clear: the files of the manifest it last applied, and the folders holding nothing
// else; and what it must keep free: the paths and folders of the manifest it is applying.
struct Accounts {
  std::unordered_set<std::string_view> previous;
  std::unordered_set<std::string_view> wanted;
  std::unordered_set<std::string_view> wanted_folders;
};

// Deletes, below the folder `rel`, the files the previous manifest lists and every folder left empty by that;
// whether `rel` itself is now empty. Links and anything the manifest does not list stay.
bool clear_accounted(const std::string& game_dir, const std::string& rel, const Accounts& acc) {
  const std::string full = game_dir + "/" + rel;
  DIR* d = ::opendir(full.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel + "/" + std::string(name);
    const std::string child_full = game_dir + "/" + child;
    struct stat st {};
    if (::lstat(child_full.c_str(), &st) != 0) {
      empty = false;
    } else if (S_ISDIR(st.st_mode)) {
      if (!clear_accounted(game_dir, child, acc) || ::rmdir(child_full.c_str()) != 0) empty = false;
    } else if (!S_ISREG(st.st_mode) || !acc.previous.contains(child) || ::unlink(child_full.c_str()) != 0) {
      empty = false;
    }
  }
  ::closedir(d);
  return empty;
}

// How many names aside are tried before giving up: a folder holding that many leftovers is not ours to fill.
constexpr unsigned kAsideTries = 100;

// "<rel>.dhv_moved", or the first of ".1", ".2", ... that is free and no path or folder of the new manifest;
// each shortened as temporary names are, so that it fits whatever the length of `rel`. An error naming the
// path when a name cannot be looked up, or none is free.
Result<std::string, std::string> aside_name(const std::string& game_dir, std::string_view rel,
                                            const Accounts& acc) {
  for (unsigned n = 0; n < kAsideTries; ++n) {
    const std::string suffix = n ? fmt::format("{}.{}", kMovedSuffix, n) : std::string(kMovedSuffix);
    std::string candidate = name_with_suffix(rel, suffix);
    if (acc.wanted.contains(candidate) || acc.wanted_folders.contains(candidate)) continue;
    const std::string full = game_dir + "/" + candidate;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    return err(fmt::format("cannot look up {}: {}", full, IoError::last().to_string()));
  }
  return err(fmt::format("no free name to move it aside to after {} tries", kAsideTries));
}

// Clears one entry in the way: what the previous manifest accounts for goes, the rest is moved aside whole so
// that none of the player's bytes leave the game folder.
bool clear_entry(const std::string& game_dir, std::string_view rel, bool folder, const Accounts& acc,
                 const char* why) {
  if (is_engine_path(rel)) return false;
  const std::string rel_text(rel);
  const std::string full = game_dir + "/" + rel_text;
  if (folder) {
    if (clear_accounted(game_dir, rel_text, acc) && ::rmdir(full.c_str()) == 0) {
      log::info(log::kFiles, "Cleared {}: {}", rel, why);
      return true;
    }
  } else if (acc.previous.contains(rel)) {
    if (auto r = remove_with_remediation(full); !r) {
      log::warn(log::kFiles, "Could not clear {}: {}", full, r.error().to_string());
      return false;
    }
    log::info(log::kFiles, "Cleared {}: {}", rel, why);
    return true;
  }
  auto aside_rel = aside_name(game_dir, rel, acc);
  if (!aside_rel) {
    log::warn(log::kFiles, "Could not move {} aside: {}", full, aside_rel.error());
    return false;
  }
  const std::string aside = game_dir + "/" + *aside_rel;
  if (::rename(full.c_str(), aside.c_str()) != 0) {
    log::warn(log::kFiles, "Could not move {} aside to {}: {}", full, aside, IoError::last().to_string());
    return false;
  }
  log::warn(log::kFiles, "Moved {} aside to {}: {}", full, aside, why);
  return true;
}

}  // namespace

std::size_t clear_blocking_entries(const std::vector<FileSpec>& files, const std::vector<FileSpec>& previous,
                                   const std::string& game_dir) {
  // Gathered only once something stands in the way.
  std::optional<Accounts> acc;
  auto accounts = [&]() -> const Accounts& {
    if (!acc) {
      acc.emplace();
      for (const auto& f : previous) acc->previous.insert(f.path);
      for (const auto& f : files) acc->wanted.insert(f.path);
      acc->wanted_folders = folders_of(files);
    }
    return *acc;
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
        cleared +=
            clear_entry(game_dir, rel, false, accounts(), "a folder of the new manifest belongs there");
        reachable = false;
      }
    }
    if (reachable && ::lstat((game_dir + "/" + f.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !accounts().wanted_folders.contains(path)) {
      cleared += clear_entry(game_dir, path, true, accounts(), "a file of the new manifest belongs there");
    }
  }
  return cleared;
}

}  // namespace dhv::patch
