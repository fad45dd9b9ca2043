#include "shell/log_location.hpp"

#include <fmt/format.h>

#include "platform/own_entry.hpp"

namespace dhv::shell {
Result<std::filesystem::path, std::string> choose_log_dir(const EnvLookup& env) {
  if (auto state = env("XDG_STATE_HOME")) return std::filesystem::path(*state) / "dhv" / "logs";
  auto home = home_folder(env("HOME"));
  if (!home) return err(std::move(home.error()));
  return *home / ".local" / "state" / "dhv" / "logs";
}

std::filesystem::path fallback_log_dir(const EnvLookup& env) {
  auto tmp = env("TMPDIR");
  return std::filesystem::path(tmp && !tmp->empty() ? *tmp : "/tmp") / "dhv-logs";
}

Result<std::filesystem::path, std::string> prepare_log_dir(const EnvLookup& env, std::string& warnings) {
  auto dir = choose_log_dir(env);
  // The log names the player's account and machine: only a folder of this user that nobody else can write
  // takes it, the chosen one as much as the fallback in the shared temporary folder.
  std::string failure;
  if (dir) {
    auto made = ensure_own_folder(*dir);
    if (made) return *dir;
    failure = made.error().text;
  } else {
    failure = dir.error();
  }
  auto fallback = fallback_log_dir(env);
  warnings += fmt::format("Failed to create logs directory at {}: {}. Falling back to {}.\n",
                          dir ? dir->string() : std::string("the home folder"), failure, fallback.string());
  auto second = ensure_own_folder(fallback);
  if (!second) return err(fmt::format("Failed to create fallback logs directory: {}", second.error().text));
  return fallback;
}

}  // namespace dhv::shell
