#include "launch/game_launch.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <vector>

#include "core/database.hpp"
#include "core/errors.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/own_entry.hpp"
#include "platform/utf8.hpp"

namespace dhv::launch {
namespace fs = std::filesystem;

ProcSlot PROC;

namespace {

constexpr std::size_t kStderrTailLines = 5;
// What is kept of the set-up's output: its end, where the reason for a failure stands.
constexpr std::size_t kSetupOutputTail = 64 * 1024;

// Puts the game state back to Ready with the version recorded for the slug.
void restore_ready(AppHandle& app, std::string_view slug) {
  core::GameStateManager(app).set_state(
      core::state::Ready{core::get_database_game_version(slug).value_or("")});
}

void show_preparing(AppHandle& app, const char* message) {
  core::GameStateManager(app).set_state(core::state::PreparingRuntime{message});
}

// A bare program name is looked up on PATH the safe way; it must never resolve inside the game directory,
// which becomes the child's working directory. None when it cannot be found.
std::optional<std::string> spawnable_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (auto found = find_on_path(program)) return found->string();
  return std::nullopt;
}

Command umu_command(const std::string& program, std::vector<std::string> args, const fs::path& game_dir,
                    const fs::path& prefix, const std::string& proton) {
  Command c = Command::with_current_env(program, std::move(args));
  c.cwd = game_dir;
  c.set_env("WINEPREFIX", prefix.native());
  c.set_env("GAMEID", kGameId);
  c.set_env("PROTONPATH", proton);
  sanitize_child_env(c);
  return c;
}

// The last few lines of a captured stream: line feeds split, a carriage return before one dropped, no empty
// line after a final line feed.
std::string tail_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<void, std::string> provision_prefix(const std::string& umu_run, const fs::path& game_dir,
                                           const fs::path& prefix, const std::string& proton) {
  log::info(log::kRuntime, "Provisioning Proton prefix at {} (PROTONPATH={})", path_text(prefix), proton);
  auto program = spawnable_program(umu_run);
  if (!program)
    return err(fmt::format("Failed to run compatibility runtime setup: {}",
                           IoError::from_errno(ENOENT).to_string()));
  auto run =
      run_captured(umu_command(*program, {"createprefix"}, game_dir, prefix, proton), kSetupOutputTail);
  if (!run) return err(fmt::format("Failed to run compatibility runtime setup: {}", run.error().to_string()));
  const std::string status = run->status.to_string();
  if (prefix_is_provisioned(prefix)) {
    log::info(log::kRuntime, "Proton prefix provisioned successfully (umu exit: {})", status);
    return {};
  }
  return err(
      fmt::format("Compatibility runtime setup did not produce a usable Proton prefix ({}). Details:\n{}",
                  status, tail_lines(utf8_lossy(run->err), kStderrTailLines)));
}

}  // namespace

Result<void, std::string> start_game(AppHandle& app, std::string_view slug, std::string_view token,
                                     const LaunchOptions& options) {
  auto game_dir = core::get_game_dir(app, slug);
  if (!game_dir) return err(std::move(game_dir).error());

  const fs::path exe = *game_dir / "dhv.exe";
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec))
    return err(fmt::format("Game executable not found at {}", path_text(exe)));

  fs::path prefix;
  if (auto v = env_text("DHV_WINEPREFIX")) {
    prefix = *v;
  } else {
    auto data = core::xdg_data_dir();
    if (!data) return err(std::move(data).error());
    prefix = *data / std::string(slug) / "pfx";
  }
  // The game and umu-run run what lies in the prefix as the player: no one else may write there.
  if (auto made = ensure_own_folder(prefix); !made)
    return err(fmt::format("Failed to create Wine prefix directory: {}", made.error().reason()));

  const std::string proton = env_text("DHV_PROTONPATH").value_or(kDefaultProton);

  bool preparing = false;
  std::string umu_run;
  fs::path managed_root = options.umu.root;
  if (managed_root.empty()) {
    auto dir = managed_umu_dir();
    if (!dir) return err(std::move(dir).error());
    managed_root = std::move(dir).value();
  }
  const fs::path managed = managed_umu_program(managed_root, options.umu.release.version);
  // A managed umu-run that another user could have put there or changed is installed afresh, never run.
  auto managed_ok = check_managed_umu(managed_root, options.umu.release.version);
  if (!managed_ok && fs::exists(fs::symlink_status(managed, ec)))
    log::warn(log::kRuntime, "Not running the managed umu-run: {}", managed_ok.error());
  if (auto v = env_text("DHV_UMU_RUN")) {
    umu_run = *v;
  } else if (managed_ok) {
    umu_run = managed.string();
  } else if (auto on_path = find_on_path("umu-run")) {
    umu_run = on_path->string();
  } else {
    preparing = true;
    show_preparing(app, kDownloadingRuntime);
    if (!find_on_path("python3")) {
      restore_ready(app, slug);
      return err(std::string(
          "python3 was not found on this system. It is required to run the game via Proton. Install python3 "
          "through your distribution's package manager."));
    }
    auto installed = install_managed_umu(options.umu);
    if (!installed) {
      restore_ready(app, slug);
      return err(std::move(installed).error());
    }
    umu_run = installed->string();
  }

  if (!prefix_is_provisioned(prefix)) {
    preparing = true;
    show_preparing(app, kSettingUpProton);
    if (auto provisioned = provision_prefix(umu_run, *game_dir, prefix, proton); !provisioned) {
      restore_ready(app, slug);
      return provisioned;
    }
  }
  if (preparing) restore_ready(app, slug);

  log::info(log::kLib, "Launching via umu-run at {}: WINEPREFIX={} PROTONPATH={}", utf8_lossy(umu_run),
            path_text(prefix), proton);
  const std::string could_not_run =
      fmt::format("Could not run {} \u2014 the file is missing or python3 is not installed on this system.",
                  utf8_lossy(umu_run));
  auto program = spawnable_program(umu_run);
  if (!program) return err(could_not_run);
  auto child = ChildProcess::spawn(
      umu_command(*program, {exe.string(), "--token", std::string(token)}, *game_dir, prefix, proton));
  if (!child) {
    if (child.error().is_not_found()) return err(could_not_run);
    return err(fmt::format("Failed to start game via umu-run: {}", child.error().to_string()));
  }

  std::lock_guard lock(PROC.mu);
  PROC.child =
      std::move(child).value();  // the previous game runs on, untracked; it is reaped in the background
  PROC.started = std::chrono::steady_clock::now();
  PROC.exit.reset();
  return {};
}

OJson to_json(const GameExit& e) {
  return OJson{{"status", e.status}, {"success", e.success}, {"early", e.early}};
}

namespace {

// Asks, without blocking, whether the tracked game has ended; its end is recorded and logged once. Called
// with PROC.mu held. True while it runs.
bool poll_game_locked() {
  reap_released_children();
  if (!PROC.child) return false;
  auto status = PROC.child->try_wait();
  if (!status.ok()) return false;
  if (!status->has_value()) return true;
  if (!PROC.exit) {
    const auto ran = std::chrono::steady_clock::now() - PROC.started;
    const ExitStatus& end = **status;
    PROC.exit = GameExit{end.to_string(), end.success(), ran < kEarlyExitWindow};
    const double seconds = std::chrono::duration<double>(ran).count();
    if (PROC.exit->early && !end.success()) {
      log::warn(log::kLib, "The game closed {:.1f} s after it was started ({})", seconds, PROC.exit->status);
    } else {
      log::info(log::kLib, "The game ended after {:.1f} s ({})", seconds, PROC.exit->status);
    }
  }
  return false;
}

}  // namespace

bool is_game_running() {
  std::lock_guard lock(PROC.mu);
  return poll_game_locked();
}

std::optional<GameExit> last_game_exit() {
  std::lock_guard lock(PROC.mu);
  poll_game_locked();
  return PROC.exit;
}

namespace testing_only {
void reset_proc() {
  std::lock_guard lock(PROC.mu);
  PROC.child.reset();
  PROC.exit.reset();
}
}  // namespace testing_only

}  // namespace dhv::launch
