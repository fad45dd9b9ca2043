// A bounded multi-producer, multi-consumer channel: send waits while it is full, receive reports
// disconnection once every sender is gone and nothing is left, send fails once the receiving side has closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dhv {

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_closed = false;
};
}  // namespace detail

// Sending end; copies count as separate senders. The channel disconnects when the last one is destroyed.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending end now.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      --core_->senders;
    }
    core_->not_empty.notify_all();
    core_.reset();
  }

  // Waits for room; false (and the value is dropped) when the receiving side has closed.
  bool send(T value) {
    std::unique_lock lk(core_->mu);
    core_->not_full.wait(lk, [&] { return core_->receiver_closed || core_->queue.size() < core_->capacity; });
    if (core_->receiver_closed) return false;
    core_->queue.push_back(std::move(value));
    lk.unlock();
    core_->not_empty.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

enum class RecvStatus { Message, Timeout, Disconnected };

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits at most `timeout` for a message. Disconnected only when every sender is gone and the queue is
  // empty.
  template <class Rep, class Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(core_->mu);
    bool ready =
        core_->not_empty.wait_for(lk, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    if (core_->queue.empty()) return RecvStatus::Disconnected;
    out = std::move(core_->queue.front());
    core_->queue.pop_front();
    lk.unlock();
    core_->not_full.notify_one();
    return RecvStatus::Message;
  }

  // Blocks until a message arrives or the channel disconnects.
  std::optional<T> recv() {
    std::unique_lock lk(core_->mu);
    core_->not_empty.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    lk.unlock();
    core_->not_full.notify_one();
    return v;
  }

  // Closes the receiving side: queued messages are discarded and every waiting or later send fails.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_closed = true;
      core_->queue.clear();
    }
    core_->not_full.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace dhv
