// Child processes: exact environment and working folder, no stall on a chatty child, exit statuses, and no
// zombie left behind.
#include "launch/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "launch/launch_test_util.hpp"
#include "support/fake_app.hpp"

namespace dhv::launch {
namespace {
namespace fs = std::filesystem;

// Runs real shell children to check two ways of starting a process: run_captured, which returns
// output and status together, and ChildProcess::spawn, which returns a live handle to poll or
// release. The scripts get an environment that holds PATH alone. The last tests signal a sleeping
// child themselves, then poll until its status or the disappearance of its /proc entry shows the
// end.
Command sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

// A zombie still has a /proc entry; a reaped process has none.
bool process_gone(pid_t pid) {
  return !fs::exists(fs::path("/proc") / std::to_string(pid));
}

TEST(ChildProcess, RunCapturedGivesExactEnvironmentCwdAndStatus) {
  test::TempDir dir;
  Command c;
  c.program = "/usr/bin/env";
  c.env = {{"ONLY", "this"}, {"AND", "that=x"}};
  c.cwd = dir.path();
  auto r = run_captured(c);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // env prints its variables in the order it got them, so this pins the order of the list and the
  // absence of any inherited variable.
  EXPECT_EQ(r->out, "ONLY=this\nAND=that=x\n");
  EXPECT_TRUE(r->status.success());

  auto pwd = sh("pwd -P; echo oops >&2; exit 3");
  pwd.cwd = dir.path();
  r = run_captured(pwd);
  ASSERT_TRUE(r.ok());
  // pwd -P resolves links, so the expected path is made canonical too.
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.to_string(), "exit status: 3");

  r = run_captured(sh("kill -9 $$"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, ChattyChildFillingStderrFirstDoesNotStall) {
  // 1 MiB on stderr before anything on stdout: reading one pipe to its end first would deadlock.
  auto r = run_captured(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo done"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->err.size(), 1048576u);
  // The five extra bytes are "done" and its line feed.
  EXPECT_EQ(r->out.size(), 1048576u + 5);
}

TEST(ChildProcess, StdinIsEmptyForCapturedRuns) {
  auto r = run_captured(sh("cat; echo end"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "end\n");
}

TEST(ChildProcess, MissingProgramFailsWithNotFound) {
  Command c;
  c.program = "/nonexistent/umu-run";
  auto r = ChildProcess::spawn(c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_not_found());
  auto cap = run_captured(c);
  ASSERT_FALSE(cap.ok());
  EXPECT_TRUE(cap.error().is_not_found());
}

TEST(ChildProcess, TryWaitReportsRunningThenTheSameExitStatus) {
  // exec puts sleep in the shell's place, so pid() names the sleeper and the signal below ends it
  // directly.
  auto child = ChildProcess::spawn(sh("exec sleep 60"));
  ASSERT_TRUE(child.ok());
  auto first = child->try_wait();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());

  ::kill(child->pid(), SIGTERM);
  std::optional<ExitStatus> status;
  ASSERT_TRUE(test_util::eventually([&] {
    auto s = child->try_wait();
    if (s.ok() && s->has_value()) status = **s;
    return status.has_value();
  }));
  EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
  // The kernel hands out an exit status once; a second answer must come from what the handle kept.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->raw, status->raw);
}

TEST(ChildProcess, ReleasedHandleLeavesNoZombie) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn(sh("exec sleep 60"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }  // released while it runs: it goes on running
  EXPECT_FALSE(process_gone(pid));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(test_util::eventually([&] {
    // Reaped inside the poll, because the child may still be dying on the first try.
    reap_released_children();
    return process_gone(pid);
  }));
}

}  // namespace
}  // namespace dhv::launch
