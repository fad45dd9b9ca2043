// How many workers each patch stage gets, from the option and from the machine.
#include "patch/worker_count.hpp"

#include <gtest/gtest.h>

namespace dhv::patch {
namespace {

// An unusable value does not end the scan: with "abc" and then "2" the result is 2, and a 0 is
// passed over in the same way. A number beyond 64 bits counts as unusable rather than being
// clamped, while UINT64_MAX itself is accepted.
TEST(WorkerCount, ParsesTheFirstUsableValue) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {{"prog"}, std::nullopt},
      {{"prog", "--patch-workers", "3"}, 3},
      {{"prog", "--patch-workers=12"}, 12},
      {{"prog", "--patch-workers=+4"}, 4},
      {{"prog", "--patch-workers", "0", "--patch-workers=5"}, 5},
      {{"prog", "--patch-workers=abc", "--patch-workers", "2"}, 2},
      {{"prog", "--patch-workers="}, std::nullopt},
      {{"prog", "--patch-workers"}, std::nullopt},
      {{"prog", "--patch-workers", "-1"}, std::nullopt},
      {{"prog", "--patch-workers", "99999999999999999999"}, std::nullopt},
      {{"prog", "--patch-workers", "18446744073709551615"}, UINT64_MAX},
      {{"prog", "--patch-workersx=3"}, std::nullopt},
      {{"--patch-workers=7"}, 7},  // the program name takes part in the scan
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_patch_workers(c.args), c.want) << testing::PrintToString(c.args);
}

// Without a usable option both stages start from 6. Downloads ignore the core count but stop at
// 16, while assembly takes the smaller of the requested number and the cores. So 40 on 64 cores
// gives 16 and 40, and 12 on 2 cores gives 12 and 2.
TEST(WorkerCount, AssemblyFollowsCoresDownloadsDoNot) {
  struct Case {
    std::vector<std::string> args;
    unsigned cores;
    unsigned download, assembly;
  };
  const Case cases[] = {
      {{"p"}, 2, 6, 2},  // a 2-core laptop still opens 6 connections
      {{"p"}, 1, 6, 1},
      {{"p"}, 16, 6, 6},
      {{"p", "--patch-workers", "3"}, 2, 3, 2},
      {{"p", "--patch-workers=12"}, 2, 12, 2},
      {{"p", "--patch-workers=12"}, 16, 12, 12},
      {{"p", "--patch-workers=16"}, 4, 16, 4},
      {{"p", "--patch-workers=40"}, 64, 16, 40},
      {{"p", "--patch-workers=0"}, 3, 6, 3},
  };
  for (const auto& c : cases) {
    // The core count is passed in, so the expected numbers hold on whatever machine runs the test.
    auto w = choose_patch_workers(parse_patch_workers(c.args), c.cores);
    EXPECT_EQ(w.download, c.download) << testing::PrintToString(c.args) << " on " << c.cores << " cores";
    EXPECT_EQ(w.assembly, c.assembly) << testing::PrintToString(c.args) << " on " << c.cores << " cores";
  }
}

}  // namespace
}  // namespace dhv::patch
