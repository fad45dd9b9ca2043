// The page is reloaded at most three times a minute after its web process ends.
#include "shell/reload_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dhv::shell {
namespace {

TEST(ReloadBudget, ThreeReloadsWithinAnyMinute) {
  using std::chrono::seconds;
  struct Step {
    int at_seconds;
    bool granted;
  };
  const std::vector<Step> steps = {
      {0, true},   {10, true}, {20, true},  // three at once are granted
      {30, false},                          // a fourth within the minute of the first is not
      {59, false}, {60, true},              // the first leaves the window at 60 s
      {65, false}, {70, true}, {80, true}, {200, true}, {201, true}, {202, true}, {203, false},
  };
  ReloadBudget budget;
  const auto start = ReloadBudget::Clock::time_point{};
  for (const auto& step : steps) {
    EXPECT_EQ(budget.take(start + seconds(step.at_seconds)), step.granted)
        << "at " << step.at_seconds << " s";
  }
}

}  // namespace
}  // namespace dhv::shell
