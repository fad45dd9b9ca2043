/*
 * Defines the shared stop flag and the call that raises it.
 */
#include "patch/cancel_flag.hpp"

#include "platform/log.hpp"

namespace dhv::patch {

std::atomic<bool> CANCEL_FLAG{false};

void cancel_patch() {
  // Sets and tests in one atomic step, so racing callers can't both see false.
  if (CANCEL_FLAG.exchange(true)) {
    log::info(log::kLib, "Cancellation already in progress, please wait...");
  } else {
    log::info(log::kLib, "Cancellation requested");
  }
}

}  // namespace dhv::patch
