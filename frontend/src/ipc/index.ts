// The only module that talks to the shell. The shell injects `window.__DHV_IPC__` before the page's scripts run;
// commands answer through promises and events arrive through `listen`.

import {
  type CommandArgsParam,
  type CommandName,
  type CommandResult,
  type EventName,
  type Events,
  LogLevel,
  type LogLevelNumber,
} from "./commands";

export { LogLevel, type LogLevelNumber };
export type * from "./commands";
export type * from "./wire";

export type Unlisten = () => void;

/** The outside origins of the running launcher, which the shell hands over with its bridge. */
export interface ShellOrigins {
  /** Scheme and host of the account service (its API lies under "/api"). */
  readonly accountOrigin: string;
  /** Scheme and host of the game's web site, which publishes the news feed. */
  readonly siteOrigin: string;
  /** The web site's host name; the account service lives on a subdomain of it. */
  readonly webDomain: string;
}

interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  readonly origins?: ShellOrigins;
}

declare global {
  interface Window {
    __DHV_IPC__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const b = typeof window === "undefined" ? undefined : window.__DHV_IPC__;
  if (!b) throw new Error("The launcher shell is not available");
  return b;
}

/** The launcher's outside origins; throws without a shell, as there is nothing to talk to then. */
export function shellOrigins(): ShellOrigins {
  const origins = bridge().origins;
  if (!origins) throw new Error("The launcher shell gave no origins");
  return origins;
}

/** Runs a command of the back end; rejects with the command's error value (a text, or an object). */
export function invoke<K extends CommandName>(name: K, ...rest: CommandArgsParam<K>): Promise<CommandResult<K>> {
  try {
    return bridge().invoke(name, rest[0] ?? {}) as Promise<CommandResult<K>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The type of `invoke`, for code that is handed a stand-in in tests. */
export type Invoke = typeof invoke;

/** Subscribes to a back-end event; resolves to the function that ends the subscription. */
export async function listen<K extends EventName>(name: K, handler: (payload: Events[K]) => void): Promise<Unlisten> {
  const unlisten = await bridge().listen(name, (payload) => handler(payload as Events[K]));
  return unlisten;
}

/** Writes one record to the launcher's log with the target "webview". */
export function log(level: LogLevelNumber, message: string, location?: string): Promise<null> {
  return invoke("plugin:log|log", location ? { level, message, location } : { level, message });
}

/** Opens the launcher's log folder with the desktop's handler; a failure is logged, there being nothing else to show
 *  for it where Open Logs is offered. */
export function openLogDir(call: Invoke = invoke): void {
  call("open_log_dir").catch((error) => console.error("Failed to open logs:", error));
}

/** Opens a URL with the desktop's handler (the shell allows http, https, mailto and tel only). */
export function openUrl(url: string): Promise<null> {
  return invoke("plugin:opener|open_url", { url });
}

/** Ends the launcher process. */
export function exit(code = 0): Promise<null> {
  return invoke("plugin:process|exit", { code });
}

/** Restarts the launcher process. */
export function relaunch(): Promise<null> {
  return invoke("plugin:process|restart", {});
}
