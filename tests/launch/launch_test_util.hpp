// Small helpers shared by the launch tests.
#pragma once

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace dhv::launch::test_util {

inline std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

// Polls until the condition holds or ten seconds pass; answers the last result.
template <class F>
bool eventually(F&& f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Collects log records as "LEVEL message" while it lives.
class LogCapture {
 public:
  LogCapture() { log::add_sink(sink_); }
  ~LogCapture() { log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : log::Sink {
    mutable std::mutex mu;
    std::vector<std::string> lines;
    void write(log::Level level, std::string_view, std::string_view message) override {
      std::lock_guard lock(mu);
      lines.push_back(std::string(log::level_name(level)) + " " + std::string(message));
    }
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace dhv::launch::test_util
