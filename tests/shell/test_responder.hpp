// A responder that records the one answer of a call and lets a test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "shell/command_table.hpp"

namespace dhv::test {

class RecordingResponder : public shell::Responder {
 public:
  void resolve(OJson value) override { set(shell::Answer(std::move(value))); }
  void reject(OJson error) override { set(shell::Answer(err(std::move(error)))); }

  // The answer, waiting up to `timeout` for it.
  std::optional<shell::Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  void set(shell::Answer a) {
    std::lock_guard lock(mu_);
    ++count_;
    answer_ = std::move(a);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<shell::Answer> answer_;
  int count_ = 0;
};

}  // namespace dhv::test
