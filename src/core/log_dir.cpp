/*
 * Keeps one process-wide path behind a mutex: the first set_log_dir stores it, later ones return
 * false, and log_dir hands out a copy.
 */
#include "core/log_dir.hpp"

#include <mutex>

namespace dhv::core {
namespace {

struct DirSlot {
  std::mutex mu;
  std::optional<std::filesystem::path> value;
};

DirSlot& LOG_DIR() {
  static DirSlot slot;
  return slot;
}

}  // namespace

bool set_log_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(LOG_DIR().mu);
  // Checked under the same lock as the store, so only one of two racing calls can win.
  if (LOG_DIR().value) return false;
  LOG_DIR().value = dir;
  return true;
}

std::optional<std::filesystem::path> log_dir() {
  std::lock_guard lock(LOG_DIR().mu);
  return LOG_DIR().value;
}

namespace testing_only {
void reset_log_dir() {
  std::lock_guard lock(LOG_DIR().mu);
  LOG_DIR().value.reset();
}
}  // namespace testing_only

}  // namespace dhv::core
