// The one way the launcher owns a thread: a group starts tasks on threads of their own, hands back each
// task's value or the exception that escaped it, and joins whatever still runs when it goes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace dhv {

// An exception that escaped a task. It is caught on the task's thread, so it never ends the process.
struct TaskPanic {
  std::string message;           // what() of the exception, or "unknown exception"
  std::exception_ptr exception;  // the exception itself, for a caller that passes it on
};

struct TaskOptions {
  std::string name;            // the thread's name as the system shows it (its first 15 bytes)
  std::size_t stack_size = 0;  // bytes; 0 is the system's default
};

namespace detail {

// One started thread; joined exactly once, by its handle or by its group, whichever comes first.
class TaskThread {
 public:
  TaskThread() = default;
  virtual ~TaskThread() = default;
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Starts the thread that calls run(); fails with the system's text.
  static Result<void, std::string> start(const std::shared_ptr<TaskThread>& self, const TaskOptions& options);
  // Waits for the thread to end. From the thread itself it only lets the thread go.
  void join();
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 protected:
  virtual void run() noexcept = 0;

 private:
  static void* entry(void* arg);
  std::mutex join_mu_;
  pthread_t thread_{};
  bool joinable_ = false;
  std::atomic<bool> finished_{false};
  std::string name_;
};

TaskPanic panic_of(std::exception_ptr e);

template <class T>
class TaskSlot : public TaskThread {
 public:
  std::optional<Result<T, TaskPanic>> result;
};

template <class T, class F>
class Task final : public TaskSlot<T> {
 public:
  explicit Task(F fn) : fn_(std::move(fn)) {}

 private:
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn_)();
        this->result.emplace();
      } else {
        this->result.emplace((*fn_)());
      }
    } catch (...) {
      this->result.emplace(err(panic_of(std::current_exception())));
    }
    // What the function holds goes with its thread, as it would with a plain thread: a sender it owns
    // disconnects when the task ends, not when its handle goes.
    fn_.reset();
  }
  std::optional<F> fn_;
};

}  // namespace detail

// A started task. join() waits for it and gives its value, or the panic that ended it; it may be called
// once. A handle that is dropped leaves the joining to the group.
template <class T>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  Result<T, TaskPanic> join() {
    task_->join();
    return std::move(*task_->result);
  }
  bool finished() const { return task_->finished(); }

 private:
  friend class TaskGroup;
  explicit TaskHandle(std::shared_ptr<detail::TaskSlot<T>> task) : task_(std::move(task)) {}
  std::shared_ptr<detail::TaskSlot<T>> task_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  // Joins every thread that is still running (a task's own thread is let go instead of joined).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  TaskGroup(TaskGroup&&) = delete;
  TaskGroup& operator=(TaskGroup&&) = delete;

  // Starts fn() on a thread of its own; fails with the system's text when no thread can be started.
  template <class F, class T = std::invoke_result_t<F&>>
  Result<TaskHandle<T>, std::string> spawn(F fn, const TaskOptions& options = {}) {
    auto task = std::make_shared<detail::Task<T, F>>(std::move(fn));
    if (auto started = adopt(task, options); !started) return err(std::move(started.error()));
    return TaskHandle<T>(std::move(task));
  }

  // Joins every thread started so far; the group can start new ones afterwards.
  void join_all();

 private:
  Result<void, std::string> adopt(std::shared_ptr<detail::TaskThread> task, const TaskOptions& options);

  std::mutex mu_;
  std::vector<std::shared_ptr<detail::TaskThread>> threads_;
};

}  // namespace dhv
