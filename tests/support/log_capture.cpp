/*
 * Hooks a sink into the logger for as long as a capture lives and copies the lines it receives
 * into a vector. The sink's own mutex guards that vector, so one thread can log while another
 * reads.
 */
#include "support/log_capture.hpp"

#include <utility>

namespace dhv::test {

struct LogCapture::Recorder : log::Sink {
  mutable std::mutex mu;
  std::vector<LogLine> lines;
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu);
    // The views are copied into strings because they need not outlive this call.
    lines.push_back(LogLine{level, std::string(target), std::string(message)});
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Recorder>()) {
  log::set_max_level(log::Level::Debug);
  log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  log::remove_sink(sink_);
  log::set_max_level(log::Level::Info);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lk(sink_->mu);
  return sink_->lines;
}

std::size_t LogCapture::count(log::Level level, std::string_view needle) const {
  std::lock_guard lk(sink_->mu);
  std::size_t n = 0;
  for (const auto& l : sink_->lines) {
    if (l.level == level && l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::vector<LogLine> LogCapture::take() {
  std::lock_guard lk(sink_->mu);
  // Emptied under the same lock as the read, so a line logged meanwhile lands in the next take.
  return std::exchange(sink_->lines, {});
}

std::vector<std::string> LogCapture::take_messages() {
  std::vector<std::string> out;
  for (auto& l : take()) out.push_back(std::move(l.message));
  return out;
}

}  // namespace dhv::test
