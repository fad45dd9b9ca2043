import { afterEach, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import { formatNewsDate, parsePatchNotes, patchNoteUrl } from "./newsFeed";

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
