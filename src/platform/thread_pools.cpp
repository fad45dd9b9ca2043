/*
 * Runs queued jobs on threads that are started on demand. The queue, the counters and the stop
 * flag change under one mutex, but a job runs with it released, so a job may post to its own pool.
 * Shutting down clears the queue, wakes the workers and joins them.
 */
#include "platform/thread_pools.hpp"

#include <algorithm>
#include <exception>

#include "platform/log.hpp"

namespace dhv {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
  shutdown();
}

bool ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // A woken worker stays counted in idle_ until it holds the lock again, hence the comparison with
  // the queue length: one idle worker and two queued jobs start another thread.
  if (idle_ < queue_.size() && started_ < max_) {
    if (threads_.spawn([this] { worker_loop(); }, {name_}).ok()) {
      ++started_;
      return true;
    }
    if (started_ == 0) {
      // No thread would ever take the job.
      queue_.pop_back();
      log::error("dhv::runtime", "Could not start a thread of the {} pool", name_);
      return false;
    }
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::error("dhv::runtime", "A task failed: {}", e.what());
    } catch (...) {
      log::error("dhv::runtime", "A task failed with an unknown exception");
    }
    lock.lock();
  }
}

void ThreadPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  // The lock is released by now, since workers need it to wake and see stopping_.
  cv_.notify_all();
  threads_.join_all();
}

ThreadPools::ThreadPools() : ThreadPools(std::max(4u, std::thread::hardware_concurrency()), 64) {}

ThreadPools::ThreadPools(std::size_t workers, std::size_t blocking)
    : workers_("dhv-worker", workers), blocking_("dhv-blocking", blocking) {}

bool ThreadPools::spawn(std::function<void()> task) {
  return workers_.post(std::move(task));
}
bool ThreadPools::spawn_blocking(std::function<void()> job) {
  return blocking_.post(std::move(job));
}

void ThreadPools::shutdown() {
  // Blocking jobs that finish after this have their continuations refused by the worker pool.
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace dhv
