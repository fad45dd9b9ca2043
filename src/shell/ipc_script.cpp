#include "shell/ipc_script.hpp"

namespace dhv::shell {

// Page-facing contract of window.__DHV_IPC__:
//   invoke(name, args) -> Promise: resolves with the command's JSON answer, rejects with its error value (a
//   string;
//     an object for account_http_request).
//   listen(name, handler) -> unlisten function; handler(payload) runs for every event of that name.
//   __emit(name, payload): how the shell delivers an event (evaluated from the back end).
// Shell operations go through the same invoke, named "plugin:<plugin>|<operation>"; the permission set
// decides which the page may use:
//   plugin:log|log {level: 1 Trace .. 5 Error, message, location?}   plugin:opener|open_url {url}
//   plugin:opener|reveal_item_in_dir {path}   plugin:process|exit {code}   plugin:process|restart (not
//   granted) plugin:event|emit {event, payload}   plugin:event|emit_to {target, event, payload}
//   plugin:event|listen/unlisten plugin:app|name, version, identifier, bundle_type   plugin:window|title,
//   inner_size, is_resizable, is_maximizable   plugin:updater|check, download, install, download_and_install
//   (never granted)
const char* const kIpcScript = R"JS((() => {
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
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace dhv::shell
