/*
 * Hashes the new paths, then looks up each previous one, so a file whose content alone changed is
 * not reported.
 */
#include "patch/obsolete.hpp"

#include <unordered_set>

namespace dhv::patch {

std::vector<std::string> find_obsolete_files(const std::vector<FileSpec>& previous_files,
                                             const std::vector<FileSpec>& new_files) {
  // Views borrow the paths inside new_files, so its elements must stay put while the set lives.
  std::unordered_set<std::string_view> current;
  current.reserve(new_files.size());
  for (const auto& f : new_files) current.insert(f.path);
  std::vector<std::string> out;
  for (const auto& f : previous_files) {
    if (!current.contains(f.path)) out.push_back(f.path);
  }
  return out;
}

}  // namespace dhv::patch
