// The one logging facade: records with a level, a target (module path) and a message go to the installed
// sinks. Records below the process-wide level (Info) are dropped before their message is formatted.
#pragma once

#include <fmt/format.h>
#include <fmt/std.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace dhv::log {

// Most severe first; a record passes when its level is at or above the threshold in severity.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Adds an output; sinks receive every record that passes the level test. Thread-safe.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void set_max_level(Level level);  // default Info
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

// A quoted, escaped rendering of a text or path for messages that show a value "as debug" ("{:?}").
std::string quoted(std::string_view text);
// A text from outside the process with its control characters escaped as quoted() does, and nothing else
// changed: it can never end its log line and start a forged one.
std::string escaped(std::string_view text);

// Module-path targets.
inline constexpr std::string_view kLib = "dhv_patcher_app_lib";
inline constexpr std::string_view kManifest = "dhv_patcher_app_lib::manifest";
inline constexpr std::string_view kDatabase = "dhv_patcher_app_lib::database";
inline constexpr std::string_view kFiles = "dhv_patcher_app_lib::files";
inline constexpr std::string_view kPreflight = "dhv_patcher_app_lib::preflight";
inline constexpr std::string_view kValidation = "dhv_patcher_app_lib::validation";
inline constexpr std::string_view kRemediation = "dhv_patcher_app_lib::remediation";
inline constexpr std::string_view kAccount = "dhv_patcher_app_lib::account";
inline constexpr std::string_view kRuntime = "dhv_patcher_app_lib::runtime";
inline constexpr std::string_view kUpdater = "dhv_patcher_app_lib::updater";

}  // namespace dhv::log
