// The form in which two file names count as one on a folder that ignores letter case or normalises Unicode
// (exFAT, NTFS, case-folding overlays): NFC first, then full Unicode case folding.
#pragma once

#include <string>
#include <string_view>

namespace dhv {

// The folded form of a name or path. Bytes that are not well-formed UTF-8 are kept as they are (such a name
// is only ever equal to itself), and "/" stays "/", so a path folds component by component.
std::string fold_name(std::string_view name);

}  // namespace dhv
