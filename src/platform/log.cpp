/*
 * Passes records to a process-wide list of sinks and renders outside text for log lines. The
 * threshold is an atomic kept apart from the list's mutex, so enabled takes no lock. write does
 * not test the level itself; the log template does that before it formats the message and calls
 * write.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/utf8.hpp"

namespace dhv::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Built at first use, so a sink can be added even during another file's static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(registry().mu);
  registry().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(registry().mu);
  auto& s = registry().sinks;
  // Erases each entry of this sink, so one added twice is gone after a single call.
  s.erase(std::remove(s.begin(), s.end(), sink), s.end());
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool enabled(Level level) {
  // Lower numbers are more severe: at Info (3), Warn (2) passes and Debug (4) does not.
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(registry().mu);
    // The sinks are called from a copy after the lock is released, so a sink may itself log or
    // remove itself without a deadlock. The copied pointers keep each sink alive, and one removed
    // meanwhile can still receive this record.
    sinks = registry().sinks;
  }
  for (auto& s : sinks) s->write(level, target, message);
}

namespace {

// Control characters and bytes that are no part of valid UTF-8 as escapes; with `quote`, the quote and the
// backslash as well, so the rendering reads back unambiguously between quotes.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_sequence_at(text, i);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", c);  // a byte that is no part of valid UTF-8
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 control
    } else if (n > 1) {
      out.append(text, i, n);
    } else {
      switch (c) {
        case '"':
          out += quote ? "\\\"" : "\"";
          break;
        case '\\':
          out += quote ? "\\\\" : "\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    i += n;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

}  // namespace dhv::log
