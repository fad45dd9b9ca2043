// The patch run: the whole body of the `patch` command. It brings one game directory to a remote manifest,
// repairs what validation finds wrong, purges dropped files and records the version; every outcome reaches
// the interface as a game state and the patching_error / patching_done events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patch/manifest.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

struct PatchJob {
  std::string game_dir;
  std::filesystem::path install_dir;
  std::string manifest_url;
  std::string chunks_url;
  std::string slug;
  std::string version;
  bool validate = false;
  // Taken from the program's start, not from the command: its arguments and environment are read once there.
  std::optional<std::uint64_t> patch_workers;  // "--patch-workers N" (parse_patch_workers)
  bool local_server = false;                   // DHV_LOCAL_SERVER (is_local_server_mode)
};

inline constexpr const char* kPatchInProgress = "A patch is already in progress";
inline constexpr const char* kPatchingError = "patching_error";
inline constexpr const char* kPatchingDone = "patching_done";

// Runs one patch to its end on the calling thread. Only one run at a time per process, and one per game
// directory across processes: a call made while another is active is refused with kPatchInProgress before it
// touches the cancel flag, any file, state or event.
Result<void, std::string> run_patch(AppHandle& app, const PatchJob& job);

// The `patch` command: resolves the install and game directories of the job's slug into it, then runs the
// patch. Errors are the directory resolution's texts or kPatchInProgress; the run's own outcome is reported
// through states and events only.
Result<void, std::string> patch_command(AppHandle& app, PatchJob job);

// The stored manifest's files, or none when it does not parse.
std::optional<std::vector<FileSpec>> parse_previous_manifest(std::string text);

}  // namespace dhv::patch
