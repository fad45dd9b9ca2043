/*
 * Signals transfers and the patch run to stop first, so the joins afterwards wait less.
 */
#include "shell/background_work.hpp"

#include "patch/cancel_flag.hpp"
#include "platform/http.hpp"

namespace dhv::shell {

void stop_background_work(BackgroundWork& work) {
  http::abort_all_transfers();
  patch::cancel_patch();
  work.fetches.shutdown();
  work.pools.shutdown();
  work.updates.join();
}

}  // namespace dhv::shell
