/*
 * Waits for every worker of a stage in list order, even after one has failed, and reduces their
 * outcomes to a single result.
 */
#include "patch/worker_join.hpp"

#include <fmt/format.h>

#include <optional>

#include "platform/log.hpp"

namespace dhv::patch {

WorkerResult join_patch_workers(std::vector<PatchWorker> workers, std::string_view stage) {
  std::optional<core::PatchError> stage_error;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto end = workers[i].join();
    std::optional<core::PatchError> error;
    if (!end.ok()) {
      error = core::PatchError::other(fmt::format("{} worker {} panicked", stage, i));
    } else if (!end.value().ok()) {
      error = std::move(end.value().error());
    }
    if (!error) continue;
    if (!error->is_cancelled())
      log::error(log::kManifest, "{} worker {} failed: {}", stage, i, error->to_string());
    // The first real failure wins and a cancellation only holds the place: cancelled, disk error,
    // network error ends as the disk error.
    if (!stage_error || stage_error->is_cancelled()) stage_error = std::move(error);
  }
  if (stage_error) return err(std::move(*stage_error));
  return {};
}

}  // namespace dhv::patch
