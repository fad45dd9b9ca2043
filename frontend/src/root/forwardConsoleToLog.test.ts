// The console forwarded to the launcher's log: texts at their levels, no secrets, the caller's place.
import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import { callerOf, forwardConsoleToLog, renderConsoleMessage, stackFrames } from "./forwardConsoleToLog";

afterEach(() => installFakeShell.reset());

describe("console forwarding", () => {
  it("renders texts, objects, errors and values without JSON", () => {
    const err = new TypeError("boom");
    err.stack = "at f (x.js:1:2)";
    expect(renderConsoleMessage(["Update state:", { status: "Checking" }])).toBe('Update state: {"status":"Checking"}');
    expect(renderConsoleMessage([err])).toBe("TypeError: boom\nat f (x.js:1:2)");
    expect(renderConsoleMessage([undefined, () => 1, 3, null])).toBe("  3 null");
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = cyclic;
    expect(renderConsoleMessage([cyclic])).toBe("[object Object]");
  });

  it("never writes secrets at any depth", () => {
    const text = renderConsoleMessage([
      { request: { operation: "login", email: "a@b", password: "hunter2", nested: [{ token: "T", code: "123" }] } },
      { challenge_token: "C", device_id: "D", username: "u" },
    ]);
    for (const secret of ["hunter2", '"T"', "123", '"C"', '"D"']) expect(text).not.toContain(secret);
    expect(text).toContain('"password":"[redacted]"');
    expect(text).toContain('"username":"u"');
  });

  it("sends each console method at its level and still calls the original", () => {
    const shell = installFakeShell({ "plugin:log|log": null });
    const seen: string[] = [];
    const fake = {
      log: (m: string) => seen.push(`log ${m}`),
      info: (m: string) => seen.push(`info ${m}`),
      warn: (m: string) => seen.push(`warn ${m}`),
      error: (m: string) => seen.push(`error ${m}`),
      debug: (m: string) => seen.push(`debug ${m}`),
    } as unknown as Console;
    forwardConsoleToLog(fake);
    fake.log("a");
    fake.info("b");
    fake.warn("c");
    fake.error("d");
    fake.debug("e");
    expect(seen).toEqual(["log a", "info b", "warn c", "error d", "debug e"]);
    expect(shell.calls.map((c) => [c.name, c.args.level, c.args.message])).toEqual([
      ["plugin:log|log", 3, "a"],
      ["plugin:log|log", 3, "b"],
      ["plugin:log|log", 4, "c"],
      ["plugin:log|log", 5, "d"],
      ["plugin:log|log", 2, "e"],
    ]);
  });
});

// Stacks taken inside a console replacement of the same shape as ours (a location function called by the
// replacement, called by the caller), as WebKitGTK 4.1 and Chromium wrote them.
const WEBKIT = {
  named:
    "callerLocation@http://127.0.0.1:40953/app.js:2:19\n@http://127.0.0.1:40953/app.js:8:40\n" +
    "panelPlay@http://127.0.0.1:40953/index.html:5:36\nmodule code@http://127.0.0.1:40953/index.html:6:10",
  anonymous:
    "callerLocation@http://127.0.0.1:40953/app.js:2:19\n@http://127.0.0.1:40953/app.js:8:40\n" +
    "@http://127.0.0.1:40953/index.html:7:33\nforEach@[native code]\nmodule code@http://127.0.0.1:40953/index.html:7:12",
  outermost:
    "callerLocation@http://127.0.0.1:40953/app.js:2:19\n@http://127.0.0.1:40953/app.js:8:40\n" +
    "later@http://127.0.0.1:40953/index.html:8:43",
};
const CHROMIUM = {
  named:
    "Error\n    at callerLocation (http://127.0.0.1:38425/app.js:2:10)\n    at target.warn (http://127.0.0.1:38425/app.js:8:26)\n" +
    "    at panelPlay (http://127.0.0.1:38425/index.html:5:32)\n    at http://127.0.0.1:38425/index.html:6:1",
  anonymous:
    "Error\n    at callerLocation (http://127.0.0.1:38425/app.js:2:10)\n    at target.warn (http://127.0.0.1:38425/app.js:8:26)\n" +
    "    at http://127.0.0.1:38425/index.html:7:29\n    at Array.forEach (<anonymous>)\n    at http://127.0.0.1:38425/index.html:7:5",
  outermost:
    "Error\n    at callerLocation (http://127.0.0.1:38425/app.js:2:10)\n    at target.warn (http://127.0.0.1:38425/app.js:8:26)\n" +
    "    at later (http://127.0.0.1:38425/index.html:8:39)",
};

describe("the caller's place in a stack", () => {
  it.each([
    ["WebKit, a named caller", WEBKIT.named, "panelPlay (http://127.0.0.1:40953/index.html:5:36)"],
    ["WebKit, an anonymous caller", WEBKIT.anonymous, "http://127.0.0.1:40953/index.html:7:33"],
    ["WebKit, the caller is the outermost frame", WEBKIT.outermost, "later (http://127.0.0.1:40953/index.html:8:43)"],
    ["Chromium, a named caller", CHROMIUM.named, "panelPlay (http://127.0.0.1:38425/index.html:5:32)"],
    ["Chromium, an anonymous caller", CHROMIUM.anonymous, "http://127.0.0.1:38425/index.html:7:29"],
    ["Chromium, the caller is the outermost frame", CHROMIUM.outermost, "later (http://127.0.0.1:38425/index.html:8:39)"],
    ["no stack", "", undefined],
  ])("%s", (_name, stack, caller) => expect(callerOf(stack)).toBe(caller));

  it("reads native frames and frames without a place as frames of their own", () => {
    expect(stackFrames(WEBKIT.anonymous).slice(3)).toEqual([
      "forEach ([native code])",
      "module code (http://127.0.0.1:40953/index.html:7:12)",
    ]);
    expect(stackFrames("a@x.js:1:1\nb\nc@x.js:3:1")).toEqual(["a (x.js:1:1)", "b", "c (x.js:3:1)"]);
    expect(stackFrames(CHROMIUM.anonymous)[3]).toBe("Array.forEach (<anonymous>)");
  });

  it("the forwarded line names the function that called the console", () => {
    const shell = installFakeShell({ "plugin:log|log": null });
    const fake = { log() {}, info() {}, warn() {}, error() {}, debug() {} } as unknown as Console;
    forwardConsoleToLog(fake);
    function startPatchRun() {
      fake.warn("late");
      return 0;
    }
    startPatchRun();
    expect(String(shell.calls[0].args.location)).toMatch(/^startPatchRun \(.*forwardConsoleToLog\.test\.ts:\d+:\d+\)$/);
  });
});
