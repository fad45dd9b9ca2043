// The shell's own operations that a page may call besides the commands ("plugin:<plugin>|<operation>"): log,
// opener, process, events and a few read-only app and window queries. Runs only after the permission check.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "shell/app_context.hpp"
#include "shell/command_table.hpp"

namespace dhv::shell {

// What the operations need of the running window; the web-view shell implements it.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual void emit(std::string_view event, const OJson& payload) = 0;
  virtual Result<void, std::string> open_url(const std::string& url) = 0;
  // Shows a folder with the desktop's folder handler (never a file's handler, never a URL's).
  virtual Result<void, std::string> open_folder(const std::string& folder) = 0;
  virtual void exit_process(int code) = 0;
  virtual void restart_process() = 0;
  virtual const AppConfig& app_config() const = 0;
  // Current inner size in logical pixels and title of the window.
  virtual std::pair<int, int> window_inner_size() = 0;
  virtual std::string window_title() = 0;
};

// The log call's level numbers (1 Trace .. 5 Error) as facade levels; nullopt for anything else.
std::optional<log::Level> level_from_number(const Json& v);
// "webview:<location>", or "webview" without one.
std::string webview_target(const Json& args);

// True when `operation` names an operation of this shell (answered through `reply`); false when unknown.
bool handle_plugin_call(std::string_view operation, const Json& args, PluginHost& host, Responder& reply);

// The folder that "reveal an item in its folder" shows: the parent of an existing item named by an absolute
// path. A URL, a relative path, a "." or ".." step, a NUL byte or a missing item is refused with the reason.
Result<std::string, std::string> reveal_folder(const std::string& path);

// The URL an opener call would open, for the scope check ("url" of open_url).
std::optional<std::string> plugin_call_url(std::string_view operation, const Json& args);

}  // namespace dhv::shell
