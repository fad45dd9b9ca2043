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

/**
 * The frames of a stack text, innermost first, each as "function (place)" or, for an anonymous function, "place".
 * Chromium starts with an "Error" line and writes frames as "    at function (place)"; WebKit has no such first
 * line and writes "function@place".
 */
export function stackFrames(stack: string): string[] {
  const lines = stack
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
  const frame = (name: string | undefined, place: string | undefined) =>
    name && place ? `${name} (${place})` : (name || place) ?? "";
  if (lines.some((line) => line.startsWith("at "))) {
    return lines.flatMap((line) => {
      const m = /^at (?:(.+?) \((.+)\)|(.+))$/.exec(line);
      return m ? [frame(m[1], m[2] ?? m[3])] : [];
    });
  }
  // One frame per line; a frame without a place (no "@") is kept, so the count of frames stays right.
  return lines.map((line) => {
    const at = line.indexOf("@");
    return at < 0 ? line : frame(line.slice(0, at), line.slice(at + 1));
  });
}

/** The console call's caller in a stack taken inside the forwarding: frames 0 and 1 are the forwarding's own. */
export function callerOf(stack: string): string | undefined {
  return stackFrames(stack)[2];
}

function callerLocation(): string | undefined {
  return callerOf(new Error().stack ?? "");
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

/** What the page reports of failures outside any handler: uncaught errors, `reportError` and lost rejections. */
export interface ErrorSource {
  addEventListener(type: "error", handler: (event: ErrorEvent) => void): void;
  addEventListener(type: "unhandledrejection", handler: (event: PromiseRejectionEvent) => void): void;
}

/** Sends every failure that no code of the interface caught to the log, through the forwarded console. */
export function forwardUncaughtErrorsToLog(source: ErrorSource, target: Console = console): void {
  source.addEventListener("error", (event) => target.error("Uncaught error:", event.error ?? event.message));
  source.addEventListener("unhandledrejection", (event) => target.error("Unhandled rejection:", event.reason));
}
