import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import { forwardConsoleToLog, renderConsoleMessage } from "./forwardConsoleToLog";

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
