// Checking installed files against a manifest by size and XXH3-128, deleting the bad ones so the next driver
// run rebuilds them; also the one text form of a file hash that the whole patch engine compares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/game_state.hpp"
#include "patch/manifest.hpp"

struct XXH3_state_s;

namespace dhv::patch {

// XXH3-128 (seed 0, default secret) fed piece by piece; hex() is 32 lower-case digits, high half first.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex() const;

 private:
  XXH3_state_s* state_;
};

std::string file_hash_of(const void* data, std::size_t size);

struct ValidationResult {
  std::uint64_t invalid = 0;  // wrong or unreadable files (deleted where possible)
  std::uint64_t missing = 0;  // absent files (nothing deleted)
  bool cancelled = false;
  bool operator==(const ValidationResult&) const = default;
};

// Checks on as many threads as there are cores, or as `patch_workers` asks (capped at the cores).
ValidationResult validate_files_with_hash(const std::string& game_dir, const std::vector<FileSpec>& files,
                                          core::GameStateManager& manager, const std::atomic<bool>& cancel,
                                          std::optional<std::uint64_t> patch_workers = std::nullopt);

// The new files that an unfinished run already put in place: those with a hash (that the previous manifest
// does not already give them) whose file on disk is a regular file of that size and hash. Deletes nothing.
struct FinishedFiles {
  std::vector<std::size_t> indices;  // positions in the new list, in order
  bool cancelled = false;
};
FinishedFiles find_finished_files(const std::string& game_dir, const std::vector<FileSpec>& new_files,
                                  const std::vector<FileSpec>& previous_files,
                                  core::GameStateManager& manager, const std::atomic<bool>& cancel,
                                  std::optional<std::uint64_t> patch_workers = std::nullopt);

}  // namespace dhv::patch
