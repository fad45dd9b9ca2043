/*
 * Passes the log directory calls to a single SetOnce slot, created on first use and shared by the
 * setter, the getter and the test reset.
 */
#include "core/log_dir_in_use.hpp"

#include "platform/set_once.hpp"

namespace dhv::core {
namespace {

SetOnce<std::filesystem::path>& LOG_DIR() {
  static SetOnce<std::filesystem::path> slot;
  return slot;
}

}  // namespace

bool set_log_dir(const std::filesystem::path& dir) {
  return LOG_DIR().set(dir);
}

std::optional<std::filesystem::path> log_dir() {
  return LOG_DIR().get();
}

namespace testing_only {
void reset_log_dir() {
  LOG_DIR().reset_for_tests();
}
}  // namespace testing_only

}  // namespace dhv::core
