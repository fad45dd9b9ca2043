// The plain page shown when the interface's web process keeps ending: it needs nothing but the shell's bridge.
"use strict";
const shell = window.__DHV_IPC__;
const call = (name, args) => (shell ? shell.invoke(name, args).catch(() => undefined) : undefined);
document.getElementById("quit").addEventListener("click", () => call("plugin:process|exit", { code: 0 }));
document.getElementById("open-logs").addEventListener("click", () => call("open_log_dir", {}));
