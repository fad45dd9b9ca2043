// Reading the status document, choosing the notice to show, and which details addresses are followed.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import { parseNoticeTime, readNotice, readStatusDocument, safeDetailsUrl, selectMaintenanceNotice } from "./notices";

const base = { id: "n1", kind: "planned", state: "scheduled" };

describe("reading notices", () => {
  it.each([
    ["a numeric id 0 survives as text", { ...base, id: 0 }, { id: "0" }],
    ["an empty text id is dropped", { ...base, id: "" }, null],
    ["an id of another type is dropped", { ...base, id: true }, null],
    ["an unknown kind is dropped", { ...base, kind: "surprise" }, null],
    ["a missing state is dropped", { id: "n1", kind: "planned" }, null],
    ["null is dropped", null, null],
    ["an array is dropped", [base], null],
    ["blocks_launch as text does not block", { ...base, blocks_launch: "true" }, { blocks_launch: false }],
    ["blocks_launch as 1 does not block", { ...base, blocks_launch: 1 }, { blocks_launch: false }],
    ["a blank title of a planned notice", { ...base, title: "   " }, { title: "Planned Maintenance" }],
    ["a missing title of an emergency", { ...base, kind: "emergency" }, { title: "Emergency Maintenance" }],
    [
      "texts are trimmed, blank ones dropped",
      { ...base, title: " T ", summary: " ", details_url: 5 },
      { title: "T", summary: null, details_url: null },
    ],
    [
      "slugs keep non-empty texts in order",
      { ...base, affected_game_slugs: ["dhv", "", 3, "dhv_ptr"] },
      { affected_game_slugs: ["dhv", "dhv_ptr"] },
    ],
    ["slugs that are no array give none", { ...base, affected_game_slugs: "dhv" }, { affected_game_slugs: [] }],
  ])("%s", (_name, input, expected) => {
    const notice = readNotice(input);
    if (expected === null) expect(notice).toBeNull();
    else expect(notice).toMatchObject(expected);
  });

  it("rejects documents that are no object or do not report success", () => {
    for (const body of ["[]", "null", '"ok"', '{"status":1,"maintenance_notices":[]}', '{"maintenance_notices":[]}']) {
      expect(() => readStatusDocument(body)).toThrow("Launcher status API returned an unsuccessful response");
    }
    expect(() => readStatusDocument("<html>")).toThrow(SyntaxError);
    expect(readStatusDocument('{"status":0,"maintenance_notices":{"a":1}}')).toEqual([]);
    expect(readStatusDocument(`{"status":0,"maintenance_notices":[null,${JSON.stringify(base)}]}`)).toHaveLength(1);
  });
});

describe("times and selection", () => {
  it("reads ISO 8601 date-times only", () => {
    expect(parseNoticeTime("2025-06-10T12:00:00Z")).toBe(Date.UTC(2025, 5, 10, 12));
    expect(parseNoticeTime("2025-06-10T14:00:00+0200")).toBe(Date.UTC(2025, 5, 10, 12));
    expect(parseNoticeTime("2025-06-10T14:00+02")).toBe(Date.UTC(2025, 5, 10, 12));
    expect(parseNoticeTime("2025-06-10 12:00:00.250z")).toBe(Date.UTC(2025, 5, 10, 12, 0, 0, 250));
    for (const text of ["June 10, 2025", "2025-06-10", "soon", "2025-13-40T99:00:00Z", null]) {
      expect(parseNoticeTime(text)).toBeNull();
    }
  });

  it("keeps the status document's order among equal notices without usable starts", () => {
    const list = ["a", "b", "c"].map((id) => readNotice({ ...base, id, starts_at: id === "c" ? "later" : undefined })!);
    expect(selectMaintenanceNotice(list, "dhv", 0)?.id).toBe("a");
  });
});

describe("details addresses", () => {
  beforeEach(() => installFakeShell({}));
  afterEach(() => installFakeShell.reset());
  it.each([
    [null, null],
    ["/status/outage-1", "https://accounts.duskhollow.example/status/outage-1"],
    ["https://duskhollow.example/maintenance", "https://duskhollow.example/maintenance"],
    ["https://status.DUSKHOLLOW.example/x", "https://status.duskhollow.example/x"],
    ["http://duskhollow.example/maintenance", null],
    ["https://evilduskhollow.example/x", null],
    ["https://duskhollow.example.evil.test/x", null],
    ["//evil.test/x", null],
    ["javascript:alert(1)", null],
    ["https://[bad", null],
  ])("%s", (value, expected) => {
    expect(safeDetailsUrl(value)).toBe(expected);
  });
});
