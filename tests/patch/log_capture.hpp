// Collects log records for the life of the object, at every level, so a test can look for one line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace dhv::test {

// Registers a sink with the logger for the object's lifetime and answers searches from a copy of
// the records taken under the sink's lock, so other threads may go on logging during a search. The
// maximum level goes to Debug at the start and to Info at the end, whatever it was before.
class LogCapture {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {
    log::set_max_level(log::Level::Debug);
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_max_level(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Counts records, not occurrences: a message holding the text twice adds one.
  size_t count(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : records())
      if (r.message.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  struct Sink : log::Sink {
    void write(log::Level level, std::string_view target, std::string_view message) override {
      std::lock_guard lock(mu);
      records.push_back({level, std::string(target), std::string(message)});
    }
    mutable std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace dhv::test
