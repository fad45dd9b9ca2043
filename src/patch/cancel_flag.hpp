// Cancellation of a patch run: one process-wide flag that a run lowers at its start, cancel_patch raises and
// every stage polls.
#pragma once

#include <atomic>

namespace dhv::patch {

// Raised by cancel_patch and by a failing stage; lowered only at the start of the next patch run.
extern std::atomic<bool> CANCEL_FLAG;

// Raises CANCEL_FLAG and logs whether a cancellation was already in progress.
void cancel_patch();

}  // namespace dhv::patch
