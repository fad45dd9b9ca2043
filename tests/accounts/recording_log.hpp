// Collects the log records written while it lives, at every level down to Debug.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace dhv::test {

// Registers a sink with the process-wide log for the lifetime of a RecordingLog and stores each
// record under a mutex, so other threads may log while a test takes the records.
struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class RecordingLog {
 public:
  RecordingLog() {
    log::add_sink(sink_);
    log::set_max_level(log::Level::Debug);
  }
  ~RecordingLog() {
    // The level becomes Info whatever it was before, so recorders should not overlap: the first to
    // end would cut off the other's Debug records.
    log::set_max_level(log::Level::Info);
    log::remove_sink(sink_);
  }
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  // The records so far, which are then forgotten.
  std::vector<LogRecord> take() {
    std::lock_guard lock(sink_->mu);
    // Records are moved out under the lock, so one written meanwhile lands in this batch or the
    // next.
    return std::exchange(sink_->records, {});
  }
  std::vector<std::string> take_messages() {
    std::vector<std::string> out;
    for (auto& r : take()) out.push_back(std::move(r.message));
    return out;
  }

 private:
  struct Sink : log::Sink {
    void write(log::Level level, std::string_view target, std::string_view message) override {
      std::lock_guard lock(mu);
      records.push_back({level, std::string(target), std::string(message)});
    }
    std::mutex mu;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace dhv::test
