/*
 * Sets up one kind of file-system entry at a given name, after writing a known text to a second
 * file that the link kinds can point to. The gtest assertions return from plant() on failure
 * without stopping its caller.
 */
#include "support/planted.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace dhv::test {

std::string planted_name(Planted kind) {
  switch (kind) {
    case Planted::Nothing:
      return "Nothing";
    case Planted::WideFile:
      return "WideFile";
    case Planted::LinkToOutside:
      return "LinkToOutside";
    case Planted::DanglingLink:
      return "DanglingLink";
    case Planted::Fifo:
      return "Fifo";
    case Planted::HardLink:
      return "HardLink";
    case Planted::Folder:
      return "Folder";
  }
  return "?";
}

void plant(Planted kind, const std::filesystem::path& at, const std::filesystem::path& outside) {
  // Written before the switch because the hard link needs an existing file.
  std::ofstream(outside, std::ios::binary | std::ios::trunc) << kOutsideBytes;
  switch (kind) {
    case Planted::Nothing:
      break;
    case Planted::WideFile:
      std::ofstream(at, std::ios::binary | std::ios::trunc) << "left over";
      // Sets the mode exactly, whatever the umask took away when the file was created.
      ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
      break;
    case Planted::LinkToOutside:
      std::filesystem::create_symlink(outside, at);
      break;
    case Planted::DanglingLink:
      std::filesystem::create_symlink(outside.parent_path() / "never-created", at);
      break;
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
    case Planted::HardLink:
      // A second name for the same inode, so writing through it in place changes the outside file
      // too.
      ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0);
      break;
    case Planted::Folder:
      std::filesystem::create_directory(at);
      break;
  }
}

}  // namespace dhv::test
