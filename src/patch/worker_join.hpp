// What a pipeline stage's worker answers, and the join that turns the endings of a stage's workers into one
// stage result, preferring a real failure over the cancellations it caused.
#pragma once

#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/result.hpp"
#include "platform/task_group.hpp"

namespace dhv::patch {

using WorkerResult = Result<void, core::PatchError>;
// One worker: a task of the stage's group. An exception escaping its body is reported as a panic by the join.
using PatchWorker = TaskHandle<WorkerResult>;

// Joins every worker in start order; the result is the first error that is not a cancellation, else a
// cancellation when there was one, else success. A panicked worker i is Other "{stage} worker {i} panicked".
WorkerResult join_patch_workers(std::vector<PatchWorker> workers, std::string_view stage);

}  // namespace dhv::patch
