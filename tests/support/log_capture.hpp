// Records every log line written while it lives (Debug and up), for tests that check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace dhv::test {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines at `level` whose message contains `needle`.
  std::size_t count(log::Level level, std::string_view needle) const;
  // The lines so far, which are then forgotten: each step of a test sees only what it logged.
  std::vector<LogLine> take();
  std::vector<std::string> take_messages();

 private:
  struct Recorder;
  std::shared_ptr<Recorder> sink_;
};

}  // namespace dhv::test
