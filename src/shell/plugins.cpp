/*
 * Carries out the page's "plugin:" operations. handle_plugin_call compares the operation name with
 * each known one, reads the arguments it needs, and either works locally (log, queries) or hands
 * the work to the PluginHost, answering through the Responder. reveal_folder turns an item's path
 * into the folder to open before the host sees it. plugin_call_url serves the step before: it
 * supplies the URL that the permission check holds against the scope.
 */
#include "shell/plugins.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/log.hpp"

namespace dhv::shell {
namespace {

// Gives nullopt when the arguments are no object, the key is absent or its value is not a string,
// so callers reject bad input without catching exceptions. An empty string is passed on as a
// value.
std::optional<std::string> text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void answer(Responder& reply, const Result<void, std::string>& r) {
  if (r) {
    reply.resolve(nullptr);
  } else {
    reply.reject(r.error());
  }
}

}  // namespace

// Only JSON integers count: 3 gives Info, while 3.0, "3", 0 and 6 give nullopt.
std::optional<log::Level> level_from_number(const Json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::int64_t>();
  switch (n) {
    case 1:
      return log::Level::Trace;
    case 2:
      return log::Level::Debug;
    case 3:
      return log::Level::Info;
    case 4:
      return log::Level::Warn;
    case 5:
      return log::Level::Error;
    default:
      return std::nullopt;
  }
}

// The location is the page's own text and becomes part of the log record, hence the escaping.
std::string webview_target(const Json& args) {
  auto location = text_arg(args, "location");
  if (!location || location->empty()) return "webview";
  return "webview:" + log::escaped(*location);
}

// Checks the text of the path first and touches the file system only once it is in plain form. For
// example, "/home/u/a.txt/" gives "/home/u", and "/a" gives "/".
Result<std::string, std::string> reveal_folder(const std::string& path) {
  auto refuse = [&](std::string_view why) -> Result<std::string, std::string> {
    return err(fmt::format("Cannot reveal {}: {}", log::quoted(path), why));
  };
  // The calls below take C strings, which end at the first NUL, so they would test a shorter path
  // than the one given.
  if (path.find('\0') != std::string::npos) return refuse("the path holds a NUL byte");
  if (!path.starts_with('/')) return refuse("not an absolute path");
  // A trailing slash has to go: the last slash found below would otherwise cut off nothing but
  // itself and yield the item instead of its parent.
  std::string item = path;
  while (item.size() > 1 && item.back() == '/') item.pop_back();
  if (item == "/") return refuse("the root folder lies in no folder");
  // Walks the steps between slashes from just after the leading one. "/a//b" fails on its empty
  // second step, "/a/../b" on "..".
  for (std::size_t at = 1; at <= item.size();) {
    const std::size_t end = std::min(item.find('/', at), item.size());
    const std::string_view step = std::string_view(item).substr(at, end - at);
    if (step.empty() || step == "." || step == "..") return refuse("the path is not in its plain form");
    at = end + 1;
  }
  struct stat st {};
  // lstat looks at the item itself, so a symbolic link whose target is gone can still be revealed.
  // The folder is tested with stat, which follows links, so a link to a directory qualifies.
  if (::lstat(item.c_str(), &st) != 0) return refuse(std::strerror(errno));
  // At least one character is kept, so that an item directly under the root gives "/" and not an
  // empty string.
  std::string folder = item.substr(0, std::max<std::size_t>(1, item.rfind('/')));
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("its folder cannot be shown");
  return folder;
}

std::optional<std::string> plugin_call_url(std::string_view operation, const Json& args) {
  if (operation == "plugin:opener|open_url") return text_arg(args, "url");
  return std::nullopt;
}

// True means the call was answered, rejections included; hence the `return invalid(...), true`
// form, which rejects and then yields true. On false the reply is untouched and still the caller's
// to answer.
bool handle_plugin_call(std::string_view op, const Json& args, PluginHost& host, Responder& reply) {
  auto invalid = [&](std::string_view key, std::string_view what) {
    reply.reject(fmt::format("invalid args `{}` for command `{}`: {}", key, op, what));
  };
  if (op == "plugin:log|log") {
    auto level = args.is_object() && args.contains("level") ? level_from_number(args["level"]) : std::nullopt;
    if (!level) return invalid("level", "expected a level number from 1 to 5"), true;
    auto message = text_arg(args, "message");
    if (!message) return invalid("message", "expected a string"), true;
    // The level test comes first, so a dropped record costs no formatting. The page's texts come from outside
    // the process, feeds and servers included: a line feed in them must not start a line of its own.
    if (log::enabled(*level)) log::write(*level, webview_target(args), log::escaped(*message));
    reply.resolve(nullptr);
    return true;
  }
  if (op == "plugin:opener|open_url") {
    auto url = text_arg(args, "url");
    if (!url) return invalid("url", "expected a string"), true;
    answer(reply, host.open_url(*url));
    return true;
  }
  if (op == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg(args, "path");
    if (!path) return invalid("path", "expected a string"), true;
    auto folder = reveal_folder(*path);
    if (!folder) return reply.reject(folder.error()), true;
    answer(reply, host.open_folder(*folder));
    return true;
  }
  if (op == "plugin:process|exit") {
    int code = 0;
    if (args.is_object() && args.contains("code")) {
      if (!args["code"].is_number_integer()) return invalid("code", "expected an integer"), true;
      code = args["code"].get<int>();
    }
    // Answered before the host is asked to exit, since the process may not last long enough
    // afterwards; restart keeps the same order.
    reply.resolve(nullptr);
    host.exit_process(code);
    return true;
  }
  if (op == "plugin:process|restart") {
    reply.resolve(nullptr);
    host.restart_process();
    return true;
  }
  if (op == "plugin:event|emit" || op == "plugin:event|emit_to") {
    auto event = text_arg(args, "event");
    if (!event) return invalid("event", "expected a string"), true;
    OJson payload = args.contains("payload") ? OJson(args["payload"]) : OJson(nullptr);
    host.emit(*event, payload);
    reply.resolve(nullptr);
    return true;
  }
  if (op == "plugin:event|listen" || op == "plugin:event|unlisten") {
    // Listeners live in the page's bridge script; the back end delivers every event to it.
    reply.resolve(nullptr);
    return true;
  }
  const AppConfig& c = host.app_config();
  if (op == "plugin:app|name") return reply.resolve(c.product_name), true;
  if (op == "plugin:app|version") return reply.resolve(c.version), true;
  if (op == "plugin:app|identifier") return reply.resolve(c.identifier), true;
  if (op == "plugin:app|bundle_type") return reply.resolve(c.bundle_type), true;
  if (op == "plugin:window|title") return reply.resolve(host.window_title()), true;
  if (op == "plugin:window|inner_size") {
    auto [w, h] = host.window_inner_size();
    reply.resolve(OJson{{"width", w}, {"height", h}});
    return true;
  }
  if (op == "plugin:window|is_resizable") return reply.resolve(c.window.resizable), true;
  if (op == "plugin:window|is_maximizable") return reply.resolve(c.window.maximizable), true;
  return false;
}

}  // namespace dhv::shell
