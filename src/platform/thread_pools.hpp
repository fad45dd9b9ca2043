// The thread pools of the shell's asynchronous work: a pool of worker threads for tasks and an elastic
// blocking pool for long file-bound jobs. Tasks are plain functions; a task that waits on a blocking job
// hands it a continuation instead of holding its worker. Every thread is joined by shutdown().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/task_group.hpp"

namespace dhv {

// A pool that starts threads on demand up to a ceiling; each thread stays until shutdown.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job; false after shutdown or when the pool has no thread and cannot start one (the job is
  // dropped).
  bool post(std::function<void()> job);
  // Stops taking jobs, drops those not started, waits for the running ones and joins every thread.
  void shutdown();

 private:
  void worker_loop();

  std::string name_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  TaskGroup threads_;  // last: its threads are joined before the queue they serve goes
};

// The two pools of the asynchronous commands: workers for short tasks, an elastic pool for blocking jobs.
class ThreadPools {
 public:
  ThreadPools();
  ThreadPools(std::size_t workers, std::size_t blocking);
  // Runs a task on a worker. A job that throws is caught and logged; it never ends the process.
  bool spawn(std::function<void()> task);
  // Runs a long job on the blocking pool.
  bool spawn_blocking(std::function<void()> job);
  void shutdown();

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace dhv
