#include "patch/folder_clearing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "patch/engine_entries.hpp"
#include "patch/remediation.hpp"
#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

namespace {

// Entries of the game directory that belong to the engine, not to any manifest: only at its top.
bool is_engine_path(std::string_view rel) {
  return is_engine_entry(rel.substr(0, rel.find('/')));
}

// Every folder that holds a path of the list.
std::unordered_set<std::string_view> folders_of(const std::vector<FileSpec>& files) {
  std::unordered_set<std::string_view> folders;
  for (const auto& f : files) {
    for_each_folder_of(f.path, [&](std::string_view folder) {
      folders.insert(folder);
      return true;
    });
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
  UniqueFd dir(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  bool empty = true;
  for (const std::string& name : entry_names(dir.get())) {
    const std::string child = rel + "/" + name;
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
    const bool reachable = for_each_folder_of(path, [&](std::string_view rel) {
      const std::string dir = game_dir + "/" + std::string(rel);
      if (::lstat(dir.c_str(), &st) != 0) return false;
      if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
      if (S_ISDIR(st.st_mode)) return true;
      cleared += clear_entry(game_dir, rel, false, accounts(), "a folder of the new manifest belongs there");
      return false;
    });
    if (reachable && ::lstat((game_dir + "/" + f.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !accounts().wanted_folders.contains(path)) {
      cleared += clear_entry(game_dir, path, true, accounts(), "a file of the new manifest belongs there");
    }
  }
  return cleared;
}

}  // namespace dhv::patch
