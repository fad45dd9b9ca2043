#include "shell/ipc_script.hpp"

#include "platform/json.hpp"

namespace dhv::shell {
namespace {

// Page-facing contract of window.__DHV_IPC__:
//   invoke(name, args) -> Promise: resolves with the command's JSON answer, rejects with its error value (a
//   string;
//     an object for account_http_request).
//   listen(name, handler) -> unlisten function; handler(payload) runs for every event of that name.
//   __emit(name, payload): how the shell delivers an event (evaluated from the back end).
//   origins: {accountOrigin, siteOrigin, webDomain}, the outside origins of this program (frozen).
// Shell operations go through the same invoke, named "plugin:<plugin>|<operation>"; the permission set
// decides which the page may use:
//   plugin:log|log {level: 1 Trace .. 5 Error, message, location?}   plugin:opener|open_url {url}
//   plugin:opener|reveal_item_in_dir {path}   plugin:process|exit {code}   plugin:process|restart (not
//   granted) plugin:event|emit {event, payload}   plugin:event|emit_to {target, event, payload}
//   plugin:event|listen/unlisten plugin:app|name, version, identifier, bundle_type   plugin:window|title,
//   inner_size, is_resizable, is_maximizable   plugin:updater|check, download, install, download_and_install
//   (never granted)
constexpr std::string_view kScriptHead = R"JS(((origins) => {
  "use strict";
  if (window.__DHV_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.dhv;
  const listeners = new Map();
  const invoke = (name, args) => {
    if (!channel) return Promise.reject("The launcher shell is not available");
    let text;
    try {
      text = JSON.stringify({ cmd: String(name), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  const listen = (name, handler) => {
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };
  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__DHV_IPC__", {
    value: Object.freeze({ invoke, listen, __emit: emit, origins: Object.freeze(origins) }),
    writable: false,
    configurable: false,
  });
})()JS";

}  // namespace

std::string ipc_script(const build_config::Origins& origins) {
  const Json values = {{"accountOrigin", origins.account_origin},
                       {"siteOrigin", origins.site_origin},
                       {"webDomain", origins.web_domain}};
  // Written as script text: escaped to ASCII, so no character of a value can end the literal early.
  return std::string(kScriptHead) + values.dump(-1, ' ', true) + ");";
}

}  // namespace dhv::shell
