/*
 * Runs each worker body on its own thread and brings its ending back through a heap slot that
 * thread and owner share. The thread writes the slot and the owner reads it after joining, so the
 * thread join is the only synchronisation and no lock is needed. The stage join then waits for the
 * workers by index and folds their endings into one error.
 */
#include "patch/workers.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/log.hpp"

namespace dhv::patch {

struct PatchWorker::Slot {
  bool panicked = false;
  std::string panic_text;
  WorkerResult result;
};

Result<PatchWorker, std::string> PatchWorker::spawn(std::function<WorkerResult()> body) {
  PatchWorker w;
  w.slot_ = std::make_shared<Slot>();
  try {
    // The lambda holds its own reference to the slot, so the address it writes to stays valid when
    // the PatchWorker is moved while the thread runs.
    w.thread_ = std::thread([slot = w.slot_, body = std::move(body)] {
      try {
        slot->result = body();
      } catch (const std::exception& e) {
        slot->panicked = true;
        slot->panic_text = e.what();
      } catch (...) {
        slot->panicked = true;
        slot->panic_text = "unknown exception";
      }
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  return w;
}

PatchWorker::~PatchWorker() {
  if (thread_.joinable()) thread_.join();
}

PatchWorker::Ending PatchWorker::join() {
  if (thread_.joinable()) thread_.join();
  Ending end;
  if (slot_) {
    end.panicked = slot_->panicked;
    end.panic_text = std::move(slot_->panic_text);
    end.result = std::move(slot_->result);
  }
  return end;
}

WorkerResult join_patch_workers(std::vector<PatchWorker> workers, std::string_view stage) {
  std::optional<core::PatchError> stage_error;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto end = workers[i].join();
    std::optional<core::PatchError> error;
    if (end.panicked) {
      error = core::PatchError::other(fmt::format("{} worker {} panicked", stage, i));
    } else if (!end.result.ok()) {
      error = std::move(end.result).error();
    }
    if (!error) continue;
    if (!error->is_cancelled())
      log::error(log::kManifest, "{} worker {} failed: {}", stage, i, error->to_string());
    // A held cancellation gives way to whatever follows, a held real error stays: cancelled, A, B
    // ends as A.
    if (!stage_error || stage_error->is_cancelled()) stage_error = std::move(error);
  }
  if (stage_error) return err(std::move(*stage_error));
  return {};
}

}  // namespace dhv::patch
