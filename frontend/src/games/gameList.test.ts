// Which channel entries of the account service's list are kept, and what is logged of the others.
import { afterEach, expect, it, vi } from "vitest";
import { readGameEntries, toGameEntry } from "./gameList";

afterEach(() => vi.restoreAllMocks());

const good = { slug: "dhv_ptr", version: "1.5.0", manifest_url: "https://x/m", chunks_url: "https://x/c" };

it.each([
  ["an object slug", { ...good, slug: { a: 1 } }],
  ["an array slug", { ...good, slug: ["dhv"] }],
  ["a number slug", { ...good, slug: 7 }],
  ["a null slug", { ...good, slug: null }],
  ["a boolean slug", { ...good, slug: true }],
  ["an empty slug", { ...good, slug: "" }],
  ["a slug of megabytes", { ...good, slug: "d".repeat(4 << 20) }],
  ["no version", { ...good, version: undefined }],
  ["a number version", { ...good, version: 15 }],
  ["no object", "dhv"],
])("drops a channel with %s", (_, entry) => {
  expect(toGameEntry(entry as never)).toBeNull();
});

it("keeps usable channels in order, with addresses that are no text as empty, and logs what it dropped", () => {
  const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  const list = readGameEntries([{ slug: { a: 1 } }, good, { slug: "dhv", version: "1.4.2", manifest_url: 5 }]);
  expect(list).toEqual([
    { ...good, name: "Duskhollow - PTR" },
    { slug: "dhv", name: "Duskhollow", version: "1.4.2", chunks_url: "", manifest_url: "" },
  ]);
  expect(warn).toHaveBeenCalledTimes(1);
  expect(String(warn.mock.calls[0][0])).toMatch(/^Dropped 1 game channels/);
  expect(warn.mock.calls[0][1]).toEqual([0]);
});
