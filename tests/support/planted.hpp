// Entries planted at the name of one of our own files, as someone else sharing the folder could plant them:
// links to a file outside, FIFOs, hard links, folders.
#pragma once

#include <filesystem>
#include <string>

namespace dhv::test {

enum class Planted { Nothing, WideFile, LinkToOutside, DanglingLink, Fifo, HardLink, Folder };

std::string planted_name(Planted kind);

// Plants `kind` at `at`. `outside` is a file elsewhere holding "outside" (created here); links and hard links
// lead to it.
void plant(Planted kind, const std::filesystem::path& at, const std::filesystem::path& outside);

// What `outside` must still hold afterwards, whatever was planted.
inline constexpr const char* kOutsideBytes = "outside";

}  // namespace dhv::test
