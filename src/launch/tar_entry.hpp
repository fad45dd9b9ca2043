// Reads one member out of an uncompressed tar archive held in memory. Only the name and size fields of each
// header are trusted; every size is checked against the archive's end before it is used.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dhv::launch {

// The bytes of the first entry named exactly `member`, or an error text for the player.
Result<std::string, std::string> extract_tar_entry(std::string_view archive, std::string_view member);

}  // namespace dhv::launch
