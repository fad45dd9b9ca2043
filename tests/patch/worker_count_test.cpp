#include "patch/worker_count.hpp"

#include <gtest/gtest.h>

namespace dhv::patch {
namespace {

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

TEST(WorkerCount, ChoiceIsCappedByCores) {
  auto choose = [](std::vector<std::string> args, unsigned cores) {
    return choose_patch_workers(parse_patch_workers(args), cores);
  };
  EXPECT_EQ(choose({"p", "--patch-workers", "3"}, 2), 2u);
  EXPECT_EQ(choose({"p"}, 16), 6u);
  EXPECT_EQ(choose({"p", "--patch-workers=12"}, 16), 12u);
  EXPECT_EQ(choose({"p", "--patch-workers=0"}, 3), 3u);
  EXPECT_EQ(choose({"p"}, 1), 1u);
}

}  // namespace
}  // namespace dhv::patch
