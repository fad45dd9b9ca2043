#include "shell/log_location.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace dhv::shell {
namespace {

Result<void, std::string> create_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return err(std::string("Not a directory"));
  return {};
}

// The fallback lies in the shared temporary folder, where anyone may have made that name first: only a real
// folder of this user is taken, never a link to somewhere else or another user's folder.
Result<void, std::string> check_own_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err(std::string(std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return err(fmt::format("{} is a symbolic link", dir.string()));
  if (!S_ISDIR(st.st_mode)) return err(std::string("Not a directory"));
  if (st.st_uid != ::geteuid()) return err(fmt::format("{} belongs to another user", dir.string()));
  return {};
}

}  // namespace

std::filesystem::path choose_log_dir(const EnvLookup& env) {
  std::filesystem::path base;
  if (auto state = env("XDG_STATE_HOME")) {
    base = *state;
  } else {
    base = std::filesystem::path(env("HOME").value_or("/tmp")) / ".local" / "state";
  }
  return base / "dhv" / "logs";
}

std::filesystem::path fallback_log_dir(const EnvLookup& env) {
  auto tmp = env("TMPDIR");
  return std::filesystem::path(tmp && !tmp->empty() ? *tmp : "/tmp") / "dhv-logs";
}

Result<std::filesystem::path, std::string> prepare_log_dir(const EnvLookup& env, std::string& warnings) {
  auto dir = choose_log_dir(env);
  auto made = create_dir(dir);
  if (made) return dir;
  auto fallback = fallback_log_dir(env);
  warnings += fmt::format("Failed to create logs directory at {}: {}. Falling back to {}.\n", dir.string(),
                          made.error(), fallback.string());
  auto second = create_dir(fallback);
  if (second) second = check_own_folder(fallback);
  if (!second) return err(fmt::format("Failed to create fallback logs directory: {}", second.error()));
  return fallback;
}

}  // namespace dhv::shell
