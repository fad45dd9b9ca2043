// Where a folder path shown in settings is split, so that its end stays readable.
import { expect, it } from "vitest";
import { splitPath } from "./pathSplit";

it.each([
  ["/home/ana/.local/share/dhv", { lead: "/home/ana/.local", tail: "/share/dhv" }],
  ["/a/b/c/d/e/f", { lead: "/a/b/c/d", tail: "/e/f" }],
  ["/games/dhv", { lead: "/games", tail: "/dhv" }],
  ["C:\\Games\\Duskhollow\\dhv", { lead: "C:\\Games", tail: "\\Duskhollow\\dhv" }],
  ["/home/ana\\mixed/dhv", { lead: "/home/ana", tail: "\\mixed/dhv" }],
  ["logs", { lead: "logs", tail: "" }],
  ["/logs", { lead: "/logs", tail: "" }],
  ["", { lead: "", tail: "" }],
])("%s", (path, expected) => {
  expect(splitPath(path)).toEqual(expected);
});
