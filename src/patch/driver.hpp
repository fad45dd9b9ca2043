// The patch driver: one call brings a game directory from the previous manifest to the new one. It plans,
// checks free space, runs the download and assembly stages side by side with a progress reporter, and cleans
// up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/game_state.hpp"
#include "patch/manifest.hpp"
#include "patch/planning.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

enum class PatchOutcome { Completed, Cancelled };

// `patch_workers` is the --patch-workers override (choose_patch_workers).
Result<PatchOutcome, core::PatchError> process_manifest_changes_bundle_centric(
    const std::vector<FileSpec>& new_files, const std::vector<FileSpec>& previous_files,
    const std::string& game_dir, const std::string& chunks_url, std::atomic<bool>& cancel,
    core::GameStateManager& manager, std::optional<std::uint64_t> patch_workers = std::nullopt);

// Deletes every regular "*.dhv_tmp" file below the game directory (links left alone); returns how many went.
std::uint64_t cleanup_stale_tmp_files(const std::string& game_dir);

// Where each (crc, length) of the previous manifest already lies on disk; first occurrence wins.
ChunkIndex build_chunk_index(const std::vector<FileSpec>& previous_files, const std::string& game_dir);

// Bytes the partial bundle files and span files of the bundle folder hold (files of the engine's own: no
// links, no second names), which the space check counts as free.
std::uint64_t partial_bundle_bytes(const std::string& bundle_dir);

// Bytes the run needs: twice the rebuilt files, the downloads and a 512 MiB margin, saturating.
std::uint64_t disk_space_needed(const BundleAnalysis& analysis);

// DiskFull when available is below need; game_dir names the error's path.
Result<void, core::PatchError> check_disk_space(std::uint64_t need, std::optional<std::uint64_t> available,
                                                const std::string& game_dir);

}  // namespace dhv::patch
