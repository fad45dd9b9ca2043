// How often the window loads its page again after its web process died: a few times within a minute. A
// process that keeps dying after that gets the plain error page instead of a loop of reloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace dhv::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReloadBudget(std::size_t reloads = 3, Clock::duration window = std::chrono::minutes(1))
      : reloads_(reloads), window_(window) {}

  // Whether one more reload may happen at `now`; a granted one counts against every window that holds it.
  bool take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
    if (taken_.size() >= reloads_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  std::size_t reloads_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace dhv::shell
