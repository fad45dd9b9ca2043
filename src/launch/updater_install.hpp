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
  // Replaces the running launcher with `bytes`; the old file stays whole when this fails.
  virtual Result<void, std::string> install(std::span<const std::uint8_t> bytes) = 0;
  // Starts the launcher again with the process arguments `args` (program name first). Does not return when it
  // succeeds; answers the reason when it could not.
  virtual Result<void, std::string> restart(const std::vector<std::string>& args) = 0;
};

// Replaces the AppImage file at `path`: the bytes go to a temporary file beside it with the old file's mode,
// are synced and renamed over it (a symbolic link is followed, so its target is replaced). Restart executes
// the AppImage again with the original arguments.
class AppImageInstaller : public UpdateInstaller {
 public:
  explicit AppImageInstaller(std::filesystem::path path) : path_(std::move(path)) {}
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
