#include "patch/name_aliases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "patch/engine_entries.hpp"
#include "platform/fd.hpp"

namespace dhv::patch {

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
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool seen_a = false, seen_b = false;
  for (const std::string& name : entry_names(dir.get())) {
    seen_a = seen_a || name == a;
    seen_b = seen_b || name == b;
  }
  return seen_a && seen_b;
}

}  // namespace

bool listed_apart(const std::string& game_dir, std::string_view a, std::string_view b) {
  const Parting p = parting_of(a, b);
  return lists_both(p.folder.empty() ? game_dir : game_dir + "/" + p.folder, p.a, p.b);
}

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

}  // namespace dhv::patch
