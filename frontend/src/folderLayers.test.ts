// The top-level folders of src/ are layers: a folder imports only folders below it, so none is ever reached back
// by what it imports. Read here is the shipped code, every .ts/.tsx file but the tests: a test sits above whatever
// it drives, and nothing imports it.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));
/** The folder name given to the files directly in src/ (the page's entry). */
const TOP = "(src)";

type Graph = Map<string, Set<string>>;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

/** The top-level folder holding a file, or the folder itself when an import names a folder (its index). */
function folderOf(path: string): string {
  const parts = relative(SRC, path).split(sep);
  return parts.length > 1 || statSync(path, { throwIfNoEntry: false })?.isDirectory() ? parts[0] : TOP;
}

/** Folder to the folders its files import, from the import and export statements (and dynamic imports). */
function folderGraph(files: string[]): Graph {
  const graph: Graph = new Map();
  for (const file of files) {
    const from = folderOf(file);
    const edges = graph.get(from) ?? new Set<string>();
    graph.set(from, edges);
    for (const { fileName } of ts.preProcessFile(readFileSync(file, "utf8"), true, true).importedFiles) {
      if (!fileName.startsWith(".")) continue; // a package
      const to = folderOf(resolve(dirname(file), fileName));
      if (to !== from) edges.add(to);
    }
  }
  return graph;
}

/** One cycle of the graph as the path that closes it (first folder repeated at the end), or null. */
function findCycle(graph: Graph): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    const at = path.indexOf(node);
    if (at >= 0) return [...path.slice(at), node];
    if (done.has(node)) return null;
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(node);
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

const graph = folderGraph(sourceFiles(SRC));
const importersOf = (folder: string) => [...graph].filter(([, to]) => to.has(folder)).map(([from]) => from);

describe("the folders of src/", () => {
  it("are read: the entry, the root and the state below it are among them", () => {
    expect(graph.get(TOP)).toContain("root");
    expect(graph.get("root")).toContain("state");
  });

  it("import each other without a cycle", () => {
    expect(findCycle(graph)).toBeNull();
  });

  it("a cycle anywhere is found", () => {
    const g = (edges: [string, string[]][]): Graph => new Map(edges.map(([k, v]) => [k, new Set(v)]));
    expect(findCycle(g([["a", ["b"]], ["b", ["a"]]]))).toEqual(["a", "b", "a"]);
    expect(findCycle(g([["x", ["a"]], ["a", ["b"]], ["b", ["c"]], ["c", ["a"]]]))).toEqual(["a", "b", "c", "a"]);
    expect(findCycle(g([["a", ["b", "c"]], ["b", ["c"]], ["c", []]]))).toBeNull();
  });

  // Who may import a folder: the root only the page's entry, the test helpers no shipped file.
  it.each([
    ["root", [TOP]],
    ["testing", []],
  ])("%s is imported by %j only", (folder, allowed) => {
    expect(importersOf(folder).filter((f) => !allowed.includes(f))).toEqual([]);
  });

  it("the state imports no screen or feature, only the bridge's and the account service's records", () => {
    expect([...(graph.get("state") ?? [])].filter((f) => f !== "ipc" && f !== "account-service")).toEqual([]);
  });
});
