// Reading the news feed and patch-note list, their addresses and dates, and the cap on outside lists.
import { afterEach, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import { readStatusDocument } from "../maintenance/notices";
import { formatNewsDate, parsePatchNotes, patchNoteUrl } from "./newsFeed";
import { OUTSIDE_LIST_LIMIT } from "./origins";

afterEach(() => installFakeShell.reset());

it("reads the patch-note list, failing only for no JSON or null", () => {
  expect(parsePatchNotes('{"patch_notes":[{"id":1}]}')).toEqual([{ id: 1 }]);
  expect(parsePatchNotes('{"patch_notes":"none"}')).toEqual([]);
  expect(parsePatchNotes("7")).toEqual([]);
  expect(() => parsePatchNotes("null")).toThrow();
  expect(() => parsePatchNotes("<html>")).toThrow();
});

it("builds patch-note pages with the id as one escaped path segment", () => {
  installFakeShell({});
  const page = "https://accounts.duskhollow.example/community/patch_notes/";
  expect(patchNoteUrl(42)).toBe(`${page}42`);
  expect(patchNoteUrl("1.4/../../account?x=1#y")).toBe(`${page}1.4%2F..%2F..%2Faccount%3Fx%3D1%23y`);
  for (const id of ["..", ".", "", null, { id: 1 }]) expect(patchNoteUrl(id)).toBeNull();
});

it("shows parsable dates without time and anything else unchanged", () => {
  expect(formatNewsDate("Tue, 10 Jun 2025 14:00:00 GMT", "en-US")).toBe("6/10/2025");
  expect(formatNewsDate("sometime soon", "en-US")).toBe("sometime soon");
  expect(formatNewsDate("", "en-US")).toBe("");
});

it("takes at most 200 entries of an outside list, the first ones", () => {
  expect(OUTSIDE_LIST_LIMIT).toBe(200);
  const many = <T>(n: number, entry: (i: number) => T) => Array.from({ length: n }, (_, i) => entry(i));
  const notes = parsePatchNotes(JSON.stringify({ patch_notes: many(1000, (i) => ({ id: i })) }));
  expect(notes).toHaveLength(200);
  expect(notes[199]).toEqual({ id: 199 });
  const notice = (i: number) => ({ id: i, kind: "planned", state: "scheduled" });
  const notices = readStatusDocument(JSON.stringify({ status: 0, maintenance_notices: many(1000, notice) }));
  expect(notices.map((n) => n.id)).toEqual(many(200, (i) => String(i)));
});
