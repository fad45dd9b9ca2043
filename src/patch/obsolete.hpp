// Files the previous manifest listed and the new one does not: what the purge removes after a successful run.
#pragma once

#include <string>
#include <vector>

#include "patch/manifest.hpp"

namespace dhv::patch {

// Previous paths absent from the new list, in previous order, duplicates kept; compared byte for byte.
std::vector<std::string> find_obsolete_files(const std::vector<FileSpec>& previous_files,
                                             const std::vector<FileSpec>& new_files);

}  // namespace dhv::patch
