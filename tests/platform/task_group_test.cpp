// The task group joins every thread it started and hands back its value or its error.
#include "platform/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace dhv {
namespace {

// Each outcome a task can have goes through its own handle: a value, no value, a standard
// exception and a thrown int. None of them ends the process, and join() turns a throw into an
// error result.
TEST(TaskGroup, JoinGivesTheValueOrTheEscapedException) {
  TaskGroup group;
  auto value = group.spawn([] { return 42; });
  auto nothing = group.spawn([] {});
  auto thrown = group.spawn([]() -> int { throw std::runtime_error("boom"); });
  // An int has no what() to take a message from, so the join below expects the fixed text "unknown
  // exception".
  auto odd = group.spawn([] { throw 7; });
  // spawn() itself returns a result that can fail, so the handles are checked before they are
  // dereferenced.
  ASSERT_TRUE(value && nothing && thrown && odd);

  auto v = value->join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  EXPECT_TRUE(nothing->join().ok());

  auto t = thrown->join();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "boom");
  // The error carries the original exception beside its message, so a caller can rethrow it with
  // its type intact.
  EXPECT_THROW(std::rethrow_exception(t.error().exception), std::runtime_error);

  auto o = odd->join();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message, "unknown exception");
  EXPECT_THROW(std::rethrow_exception(o.error().exception), int);
}

TEST(TaskGroup, DestructorJoinsEveryThreadStillRunning) {
  // Both atomics are declared outside the inner block because the tasks capture them by reference
  // and run until the group's destructor has joined them.
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      auto task = [&] {
        while (!go.load()) std::this_thread::yield();
        // The pause after the release makes it likely that the tasks are still running when the
        // destructor starts, so a destructor that did not wait would leave the count below 4.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done.fetch_add(1);
      };
      ASSERT_TRUE(group.spawn(task).ok());  // the handle is dropped at once: the group still owns the thread
    }
    go.store(true);
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskGroup, WhatTheTaskHoldsGoesWhenItEndsNotWithItsHandle) {
  TaskGroup group;
  auto held = std::make_shared<int>(1);
  auto handle = group.spawn([held] { return *held; });
  ASSERT_TRUE(handle.ok());
  ASSERT_EQ(*handle->join(), 1);
  EXPECT_TRUE(handle->finished());
  // The lambda's copy made the count 2. It is back to 1 while the handle is still in scope, so the
  // captures were released when the task ended.
  EXPECT_EQ(held.use_count(), 1);  // a channel's sender would have disconnected by now
}

TEST(TaskGroup, ThreadsGetTheirNameAndStack) {
  TaskGroup group;
  constexpr std::size_t kStack = 4 * 1024 * 1024;
  auto task = group.spawn(
      [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        // The size stays 0 if the attributes cannot be read, which fails the check below instead
        // of passing unnoticed.
        std::size_t stack = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        }
        return std::pair<std::string, std::size_t>(name, stack);
      },
      TaskOptions{"dhv-a-long-thread-name", kStack});
  ASSERT_TRUE(task.ok());
  auto [name, stack] = *task->join();
  // Linux limits a thread name to 16 bytes with the closing NUL, so the 22 characters asked for
  // are cut to the first 15.
  EXPECT_EQ(name, "dhv-a-long-thre");
  EXPECT_GE(stack, kStack);
}

TEST(TaskGroup, ATaskMayEndItsOwnGroup) {
  auto group = std::make_shared<std::unique_ptr<TaskGroup>>(std::make_unique<TaskGroup>());
  // The task writes to this flag through a reference and its thread is not joined, so the loop
  // below waits on finished() before the flag is read or goes out of scope. That also needs the
  // handle to work after its group is gone.
  std::atomic<bool> ended{false};
  {
    auto task = (*group)->spawn([group, &ended] {
      group->reset();  // joins the group's threads; its own is let go
      ended.store(true);
    });
    ASSERT_TRUE(task.ok());
    while (!task->finished()) std::this_thread::yield();
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace dhv
