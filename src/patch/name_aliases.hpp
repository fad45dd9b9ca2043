// Whether two paths of equal folded form (fold_name) name one entry of a game folder: on a folder that does
// not tell letter case or Unicode normalisation apart they do, and only its listing tells.
#pragma once

#include <string>
#include <string_view>

namespace dhv::patch {

// Whether two paths of equal folded form are separate entries in the game folder: the folder where they part
// lists both names as entries of their own. A folder that ignores case or normalises Unicode lists one entry
// under one spelling, whatever its lookups answer for the other.
bool listed_apart(const std::string& game_dir, std::string_view a, std::string_view b);

// Whether two paths of equal folded form name one entry in this game folder. Where neither exists, a probe
// takes the first one's place for the look-up: its temporary name when both names fit one, else the name
// itself, created and removed again (the folders above it are created and stay).
bool same_file_here(const std::string& game_dir, const std::string& a, const std::string& b);

}  // namespace dhv::patch
