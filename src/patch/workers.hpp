// Worker threads of the pipeline stages and the join that turns their endings into one stage result,
// preferring a real failure over the cancellations it caused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

using WorkerResult = Result<void, core::PatchError>;

// One worker thread. An exception escaping the body is caught on the thread and reported as a panic by the
// join; it never ends the process.
class PatchWorker {
 public:
  // Starts the thread; fails with the system's text when it cannot be started.
  static Result<PatchWorker, std::string> spawn(std::function<WorkerResult()> body);

  PatchWorker(PatchWorker&&) = default;
  PatchWorker& operator=(PatchWorker&&) = default;
  ~PatchWorker();  // joins a worker that was never joined

  struct Ending {
    bool panicked = false;
    std::string panic_text;  // what() of the escaped exception
    WorkerResult result;
  };
  Ending join();

 private:
  struct Slot;
  PatchWorker() = default;
  std::thread thread_;
  std::shared_ptr<Slot> slot_;
};

// Joins every worker in start order; the result is the first error that is not a cancellation, else a
// cancellation when there was one, else success. A panicked worker i is Other "{stage} worker {i} panicked".
WorkerResult join_patch_workers(std::vector<PatchWorker> workers, std::string_view stage);

}  // namespace dhv::patch
