// The one process-wide GameState (what the launcher is doing with the game now) and GameStateManager, its
// only writer, which announces every write to the interface as "game_state_changed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"

namespace dhv::core {

struct DownloadProgress {
  std::uint64_t bytes_current = 0;  // "bytesCurrent"
  std::uint64_t bytes_total = 0;    // "bytesTotal"
  std::uint64_t bytes_saved = 0;    // "bytesSaved"
  double speed = 0.0;               // "speed", bytes per second
  bool operator==(const DownloadProgress&) const = default;
};

struct AssemblyProgress {
  std::uint64_t files_current = 0;  // "filesCurrent"
  std::uint64_t files_total = 0;    // "filesTotal"
  std::uint64_t bytes_current = 0;  // "bytesCurrent"
  std::uint64_t bytes_total = 0;    // "bytesTotal"
  bool operator==(const AssemblyProgress&) const = default;
};

namespace scan {
struct FetchingManifest {
  bool operator==(const FetchingManifest&) const = default;
};
struct ValidatingFiles {
  std::uint64_t files_checked = 0;
  std::uint64_t files_total = 0;
  bool operator==(const ValidatingFiles&) const = default;
};
struct PlanningWork {
  bool operator==(const PlanningWork&) const = default;
};
}  // namespace scan
using ScanProgress = std::variant<scan::FetchingManifest, scan::ValidatingFiles, scan::PlanningWork>;

namespace phase {
struct Scanning {
  ScanProgress progress;
  bool operator==(const Scanning&) const = default;
};
struct Processing {
  DownloadProgress download;
  AssemblyProgress assembly;
  bool operator==(const Processing&) const = default;
};
struct Cancelling {
  bool operator==(const Cancelling&) const = default;
};
}  // namespace phase
using PatchPhase = std::variant<phase::Scanning, phase::Processing, phase::Cancelling>;

namespace state {
struct NotInstalled {
  bool operator==(const NotInstalled&) const = default;
};
struct Ready {
  std::string version;
  bool operator==(const Ready&) const = default;
};
struct Patching {
  PatchPhase phase;
  bool operator==(const Patching&) const = default;
};
struct PreparingRuntime {
  std::string message;
  bool operator==(const PreparingRuntime&) const = default;
};
struct Error {
  std::string message;
  bool can_retry = true;
  bool operator==(const Error&) const = default;
};
}  // namespace state
using GameState =
    std::variant<state::NotInstalled, state::Ready, state::Patching, state::PreparingRuntime, state::Error>;

// Shorthands for the states the pipeline writes.
GameState patching_scan(ScanProgress progress);
GameState patching_processing(DownloadProgress download, AssemblyProgress assembly);
GameState patching_cancelling();

// The wire form: {"type": ..., "data": {...}} with the phase and scan records internally tagged.
OJson to_json(const GameState& s);
OJson to_json(const PatchPhase& p);
OJson to_json(const ScanProgress& p);
OJson to_json(const DownloadProgress& p);
OJson to_json(const AssemblyProgress& p);

inline constexpr const char* kGameStateChanged = "game_state_changed";

// A copy of the stored state; none until the first write.
std::optional<GameState> get_current_state();

class GameStateManager {
 public:
  explicit GameStateManager(AppHandle& app) : app_(&app) {}

  // Stores the state, then (after releasing the lock) emits game_state_changed with it.
  void set_state(GameState state);
  // Change only a stored Patching/Processing state; anything else is left alone and nothing is emitted.
  void update_download(std::uint64_t bytes_current, std::uint64_t bytes_total, std::uint64_t bytes_saved,
                       double speed);
  void update_assembly(std::uint64_t files_current, std::uint64_t files_total, std::uint64_t bytes_current,
                       std::uint64_t bytes_total);

 private:
  AppHandle* app_;
};

namespace testing_only {
// Empties GAME_STATE so each test starts from "nothing stored".
void reset_game_state();
}  // namespace testing_only

}  // namespace dhv::core
