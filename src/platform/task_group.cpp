#include "platform/task_group.hpp"

#include <algorithm>
#include <cstring>

namespace dhv {
namespace detail {

Result<void, std::string> TaskThread::start(const std::shared_ptr<TaskThread>& self,
                                            const TaskOptions& options) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return err(std::string(std::strerror(rc)));
  int rc = options.stack_size ? pthread_attr_setstacksize(&attr, options.stack_size) : 0;
  self->name_ = options.name.substr(0, 15);
  // The thread holds its own task until it ends, so the task outlives its thread whoever lets go first.
  auto* keep = new std::shared_ptr<TaskThread>(self);
  pthread_t id{};
  if (rc == 0) rc = pthread_create(&id, &attr, &TaskThread::entry, keep);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete keep;
    return err(std::string(std::strerror(rc)));
  }
  std::lock_guard lock(self->join_mu_);
  self->thread_ = id;
  self->joinable_ = true;
  return {};
}

void* TaskThread::entry(void* arg) {
  std::unique_ptr<std::shared_ptr<TaskThread>> keep(static_cast<std::shared_ptr<TaskThread>*>(arg));
  TaskThread& task = **keep;
  if (!task.name_.empty()) pthread_setname_np(pthread_self(), task.name_.c_str());
  task.run();
  task.finished_.store(true, std::memory_order_release);
  return nullptr;
}

void TaskThread::join() {
  std::lock_guard lock(join_mu_);
  if (!joinable_) return;
  joinable_ = false;
  // A thread cannot wait for itself: when its own task ends the group, it is let go and ends on its own.
  if (pthread_equal(thread_, pthread_self())) {
    pthread_detach(thread_);
    return;
  }
  pthread_join(thread_, nullptr);
}

TaskPanic panic_of(std::exception_ptr e) {
  TaskPanic panic{"unknown exception", e};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    panic.message = ex.what();
  } catch (...) {
  }
  return panic;
}

}  // namespace detail

TaskGroup::~TaskGroup() {
  join_all();
}

Result<void, std::string> TaskGroup::adopt(std::shared_ptr<detail::TaskThread> task,
                                           const TaskOptions& options) {
  std::vector<std::shared_ptr<detail::TaskThread>> ended;
  Result<void, std::string> started;
  {
    std::lock_guard lock(mu_);
    // Threads whose tasks have ended are joined here, so a long-lived group does not pile them up.
    auto running =
        std::partition(threads_.begin(), threads_.end(), [](const auto& t) { return !t->finished(); });
    ended.assign(std::make_move_iterator(running), std::make_move_iterator(threads_.end()));
    threads_.erase(running, threads_.end());
    started = detail::TaskThread::start(task, options);
    if (started) threads_.push_back(std::move(task));
  }
  for (auto& t : ended) t->join();
  return started;
}

void TaskGroup::join_all() {
  for (;;) {
    std::vector<std::shared_ptr<detail::TaskThread>> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t->join();
  }
}

}  // namespace dhv
