// Installing a verified launcher update and starting the launcher again, behind one interface so that tests
// never replace or execute anything real.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace dhv::launch {

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Whether an update could be installed at all (its folder writable, room for it), asked before anything is
  // downloaded; the reason when not.
  virtual Result<void, std::string> can_install() { return {}; }
  // Removes what an installation killed midway left behind.
  virtual void remove_leftovers() {}
  // Replaces the running launcher with `bytes`; the old file stays whole when this fails.
  virtual Result<void, std::string> install(std::span<const std::uint8_t> bytes) = 0;
  // Starts the launcher again with the process arguments `args` (program name first). Does not return when it
  // succeeds; answers the reason when it could not.
  virtual Result<void, std::string> restart(const std::vector<std::string>& args) = 0;
};

// Replaces the AppImage file at `path`: the bytes, which must be an ELF executable, go to a temporary file
// beside it ("<name>.dhv_tmp.XXXXXX", locked while it is written) with the old file's mode, are synced and
// renamed over it (a symbolic link is followed, so its target is replaced). Restart executes the AppImage
// again with the original arguments.
class AppImageInstaller : public UpdateInstaller {
 public:
  explicit AppImageInstaller(std::filesystem::path path) : path_(std::move(path)) {}
  // The image's folder must be writable and hold twice the image's size: a new image of about its size and
  // its temporary copy.
  Result<void, std::string> can_install() override;
  // Temporary files of our own name beside the image that no installation holds any more.
  void remove_leftovers() override;
  Result<void, std::string> install(std::span<const std::uint8_t> bytes) override;
  Result<void, std::string> restart(const std::vector<std::string>& args) override;

 private:
  std::filesystem::path path_;
};

// Marks every descriptor above standard error close-on-exec, so a launcher started again with exec inherits
// none of this one's sockets and files (libraries open some without the flag). If the exec then fails, this
// process goes on with every descriptor still open.
void close_descriptors_on_exec();

// This process's arguments, program name included, from /proc/self/cmdline; empty when it cannot be read.
std::vector<std::string> process_arguments();

}  // namespace dhv::launch
