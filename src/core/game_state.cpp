/*
 * Holds the current GameState in one mutex-guarded slot and sends each stored change to the
 * interface as JSON. Writers change the slot under the lock, take a copy, release the lock and
 * then announce the copy. set_state replaces the state outright, while the two progress updates
 * apply only if a Patching state in its Processing phase is already stored. The to_json overloads
 * nest the same way as the variants, from state to phase to scan or progress record.
 */
#include "core/game_state.hpp"

#include <mutex>

namespace dhv::core {
namespace {

// value may be touched only while mu is held; readers get copies, never references into the slot.
struct Slot {
  std::mutex mu;
  std::optional<GameState> value;
};

// GAME_STATE: created on first use, starts empty.
Slot& GAME_STATE() {
  static Slot slot;
  return slot;
}

// Merges several lambdas into one visitor, so std::visit selects the one matching the active
// alternative. A new alternative without a lambda fails to compile instead of being skipped
// silently.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

GameState patching_scan(ScanProgress progress) {
  return state::Patching{phase::Scanning{std::move(progress)}};
}

GameState patching_processing(DownloadProgress download, AssemblyProgress assembly) {
  return state::Patching{phase::Processing{download, assembly}};
}

GameState patching_cancelling() {
  return state::Patching{phase::Cancelling{}};
}

OJson to_json(const DownloadProgress& p) {
  OJson j = OJson::object();
  j["bytesCurrent"] = p.bytes_current;
  j["bytesTotal"] = p.bytes_total;
  j["bytesSaved"] = p.bytes_saved;
  // JSON has no NaN or infinity, so the speed goes through finite_or_null instead of being stored
  // directly.
  j["speed"] = finite_or_null(p.speed);
  return j;
}

OJson to_json(const AssemblyProgress& p) {
  OJson j = OJson::object();
  j["filesCurrent"] = p.files_current;
  j["filesTotal"] = p.files_total;
  j["bytesCurrent"] = p.bytes_current;
  j["bytesTotal"] = p.bytes_total;
  return j;
}

// These keys are snake_case while the download and assembly records use camelCase; the interface
// sees both spellings, so neither can be changed here alone.
OJson to_json(const ScanProgress& p) {
  return std::visit(Overload{
                        [](const scan::FetchingManifest&) {
                          return OJson{{"status", "FetchingManifest"}};
                        },
                        [](const scan::ValidatingFiles& v) {
                          OJson j = OJson::object();
                          j["status"] = "ValidatingFiles";
                          j["files_checked"] = v.files_checked;
                          j["files_total"] = v.files_total;
                          return j;
                        },
                        [](const scan::PlanningWork&) {
                          return OJson{{"status", "PlanningWork"}};
                        },
                    },
                    p);
}

// The tag sits beside the payload. Scanning with 3 of 10 files validated gives
// {"phase":"Scanning","progress":{"status":"ValidatingFiles","files_checked":3,"files_total":10}}.
OJson to_json(const PatchPhase& p) {
  return std::visit(Overload{
                        [](const phase::Scanning& s) {
                          OJson j = OJson::object();
                          j["phase"] = "Scanning";
                          j["progress"] = to_json(s.progress);
                          return j;
                        },
                        [](const phase::Processing& s) {
                          OJson j = OJson::object();
                          j["phase"] = "Processing";
                          j["download"] = to_json(s.download);
                          j["assembly"] = to_json(s.assembly);
                          return j;
                        },
                        [](const phase::Cancelling&) {
                          return OJson{{"phase", "Cancelling"}};
                        },
                    },
                    p);
}

// Unlike the phase and scan records, a state puts its payload under a separate "data" key, and
// NotInstalled has no "data" at all. A patching state therefore nests "phase" twice:
// {"type":"Patching","data":{"phase":{"phase":"Cancelling"}}}.
OJson to_json(const GameState& s) {
  auto tagged = [](const char* type, OJson data) {
    OJson j = OJson::object();
    j["type"] = type;
    j["data"] = std::move(data);
    return j;
  };
  return std::visit(Overload{
                        [](const state::NotInstalled&) {
                          return OJson{{"type", "NotInstalled"}};
                        },
                        [&](const state::Ready& r) {
                          return tagged("Ready", OJson{{"version", r.version}});
                        },
                        [&](const state::Patching& p) {
                          return tagged("Patching", OJson{{"phase", to_json(p.phase)}});
                        },
                        [&](const state::PreparingRuntime& p) {
                          return tagged("PreparingRuntime", OJson{{"message", p.message}});
                        },
                        [&](const state::Error& e) {
                          OJson d = OJson::object();
                          d["message"] = e.message;
                          d["can_retry"] = e.can_retry;
                          return tagged("Error", std::move(d));
                        },
                    },
                    s);
}

namespace {
// Emitting is fire-and-forget: the state is stored whatever the shell does with the event.
void announce(AppHandle& app, const GameState& s) {
  // The JSON conversion is inside the try as well, so a failure there is swallowed too and never
  // reaches the patch code.
  try {
    app.emit(kGameStateChanged, to_json(s));
  } catch (...) {
  }
}
}  // namespace

std::optional<GameState> get_current_state() {
  std::lock_guard lock(GAME_STATE().mu);
  return GAME_STATE().value;
}

void GameStateManager::set_state(GameState s) {
  {
    // The inner scope ends the lock before announce runs. The mutex is not recursive, so a handler
    // calling get_current_state during the emit would otherwise deadlock.
    std::lock_guard lock(GAME_STATE().mu);
    GAME_STATE().value = s;
  }
  announce(*app_, s);
}

namespace {
// Applies `change` to a stored Patching/Processing state and returns the new state, or none.
template <class F>
std::optional<GameState> update_processing(F&& change) {
  // One lock covers both the check and the change, so a late progress report cannot overwrite a
  // Cancelling phase or a finished state stored by another thread.
  std::lock_guard lock(GAME_STATE().mu);
  auto& v = GAME_STATE().value;
  if (!v) return std::nullopt;
  // This pointer and the next point into the slot, so they are valid only under the lock and must
  // not be returned.
  auto* patching = std::get_if<state::Patching>(&*v);
  if (!patching) return std::nullopt;
  auto* processing = std::get_if<phase::Processing>(&patching->phase);
  if (!processing) return std::nullopt;
  change(*processing);
  // Copied while still locked, which lets the caller announce exactly what it stored without
  // holding the mutex.
  return *v;
}
}  // namespace

// Replaces the whole download record and leaves the assembly record as it was, though the event
// carries both.
void GameStateManager::update_download(std::uint64_t bytes_current, std::uint64_t bytes_total,
                                       std::uint64_t bytes_saved, double speed) {
  auto copy = update_processing([&](phase::Processing& p) {
    p.download = DownloadProgress{bytes_current, bytes_total, bytes_saved, speed};
  });
  if (copy) announce(*app_, *copy);
}

// The counterpart for assembly: the download figures last stored are sent again unchanged.
void GameStateManager::update_assembly(std::uint64_t files_current, std::uint64_t files_total,
                                       std::uint64_t bytes_current, std::uint64_t bytes_total) {
  auto copy = update_processing([&](phase::Processing& p) {
    p.assembly = AssemblyProgress{files_current, files_total, bytes_current, bytes_total};
  });
  if (copy) announce(*app_, *copy);
}

namespace testing_only {
// Nothing is announced, so listeners keep the last state they were sent.
void reset_game_state() {
  std::lock_guard lock(GAME_STATE().mu);
  GAME_STATE().value.reset();
}
}  // namespace testing_only

}  // namespace dhv::core
