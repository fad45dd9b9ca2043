// Copies every console line of the interface into the launcher's log. Secrets never reach the log file: values
// under the keys below are replaced at any depth before an object is rendered.
import { LogLevel, type LogLevelNumber, log } from "../ipc";

const SECRET_KEYS = new Set(["token", "password", "code", "challenge_token", "device_id"]);
export const REDACTED = "[redacted]";

function redact(value: unknown, seen: WeakSet<object>): unknown {
  if (typeof value !== "object" || value === null) return value;
  if (seen.has(value)) throw new TypeError("cyclic value");
  seen.add(value);
  try {
    if (Array.isArray(value)) return value.map((v) => redact(v, seen));
    const toJSON = (value as { toJSON?: unknown }).toJSON;
    if (typeof toJSON === "function") return redact(toJSON.call(value), seen);
    const out: Record<string, unknown> = {};
    for (const [key, v] of Object.entries(value)) out[key] = SECRET_KEYS.has(key) ? REDACTED : redact(v, seen);
    return out;
  } finally {
    seen.delete(value);
  }
}

function renderArgument(arg: unknown): string {
  if (typeof arg === "string") return arg;
  if (arg instanceof Error) return `${arg.name}: ${arg.message}\n${arg.stack ?? ""}`;
  try {
    const text = JSON.stringify(redact(arg, new WeakSet()));
    return text === undefined ? "" : text;
  } catch {
    // Only cyclic objects end up here; their plain form names no fields, so nothing secret is shown.
    return String(arg);
  }
}

export function renderConsoleMessage(args: unknown[]): string {
  return args.map(renderArgument).join(" ");
}

const LEVELS: [keyof Console & ("log" | "info" | "warn" | "error" | "debug"), LogLevelNumber][] = [
  ["log", LogLevel.Info],
  ["info", LogLevel.Info],
  ["warn", LogLevel.Warn],
  ["error", LogLevel.Error],
  ["debug", LogLevel.Debug],
];

/** The calling function and its place in the script, taken from the stack of the console call. */
function callerLocation(): string | undefined {
  const stack = new Error().stack?.split("\n") ?? [];
  // [0] "Error", [1] this function, [2] the console replacement, [3] the caller.
  const frame = stack[3]?.trim();
  if (!frame) return undefined;
  return frame.replace(/^at\s+/, "");
}

export function forwardConsoleToLog(target: Console = console): void {
  for (const [method, level] of LEVELS) {
    const original = target[method].bind(target);
    target[method] = (...args: unknown[]) => {
      original(...args);
      try {
        log(level, renderConsoleMessage(args), callerLocation()).catch(() => undefined);
      } catch {
        // A failed log call never disturbs the interface.
      }
    };
  }
}
