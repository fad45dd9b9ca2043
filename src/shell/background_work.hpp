// What the launcher runs beside its window: the thread pools of the asynchronous commands and start-up tasks,
// the self-update flows and the page's outside fetches. Made before the window, handed down to each command
// call, and stopped once the window has closed.
#pragma once

#include <cstddef>

#include "launch/updater.hpp"
#include "platform/thread_pools.hpp"
#include "shell/news_fetch.hpp"

namespace dhv::shell {

struct BackgroundWork {
  BackgroundWork() = default;
  BackgroundWork(std::size_t workers, std::size_t blocking) : pools(workers, blocking) {}
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  ThreadPools pools;
  launch::UpdateTasks updates;
  // The outside fetches of the page (news, patch notes, status), a few at a time and off the pools'
  // workers: a burst of them against a silent server never keeps an account call waiting for a worker.
  ThreadPool fetches{"dhv-fetch", kFetchesInFlight};
};

// What closing the window ends: every network transfer in flight is aborted (news fetch, account call,
// runtime download, update check), a patch run is cancelled, then the pools' tasks and the update tasks are
// joined. Returns when none of them runs any more.
void stop_background_work(BackgroundWork& work);

}  // namespace dhv::shell
