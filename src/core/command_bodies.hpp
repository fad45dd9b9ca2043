// Bodies of the settings, game-state and folder commands. The shell's command table reads their arguments and
// sends their results as JSON; an error text reaches the interface as a rejected call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/game_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dhv::core {

// The settings the interface reads at start.
struct DatabaseValues {
  bool remember = false;
  std::string username;
  std::string token;
  std::string current_game = "dhv";
  bool operator==(const DatabaseValues&) const = default;
};

// {"remember", "username", "token", "current_game"} in this order.
OJson to_json(const DatabaseValues& v);

Result<DatabaseValues, std::string> load_database();
Result<void, std::string> save_variable(std::string_view variable, std::string_view value);

// A stored Patching or Error state whatever the slug (it is launcher-wide); otherwise worked out from the
// slug's game directory and recorded version. Never fails. `check_version` is accepted and ignored.
GameState get_game_state(AppHandle& app, std::string_view slug, std::string_view check_version);

// The game directory exists and a version (even an empty one) is recorded.
bool is_game_installed(AppHandle& app, std::string_view slug);

// The would-be game directory as text; none when the slug is refused or the path is not UTF-8.
std::optional<std::string> get_game_folder_path(AppHandle& app, std::string_view slug);

Result<void, std::string> open_client_files_folder(AppHandle& app, std::string_view slug);
Result<void, std::string> open_log_dir(AppHandle& app);

Result<bool, std::string> get_streamer_mode();
Result<void, std::string> set_streamer_mode(bool enabled);

}  // namespace dhv::core
