// What the back end needs of the application shell: events to the interface, the desktop opener, the path of
// the running executable. The shell implements it over the window; tests implement it with fakes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dhv {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window and listener; fire-and-forget, may be called from any thread.
  virtual void emit(std::string_view event, const OJson& payload) = 0;

  // Opens a path or URL with the desktop's default handler without waiting for it. Fails with a text when the
  // path does not exist or no handler can be started.
  virtual Result<void, std::string> open_path(const std::string& path_or_url) = 0;

  // Absolute path of the running executable.
  virtual Result<std::filesystem::path, std::error_code> executable_path() = 0;

  // The shell's per-user application-data directory, when it can name one.
  virtual std::optional<std::filesystem::path> app_data_dir() { return std::nullopt; }
};

}  // namespace dhv
