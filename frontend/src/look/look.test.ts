// Surface scaling, the stone buttons' click rule, and that the preloaded images are exactly the ones drawn.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { INTERFACE_IMAGES } from "./images";
import { computeSurfaceLayout } from "./scaling";
import { createStoneClickGate } from "./stoneClick";

describe("surface scaling", () => {
  const prev = { scale: 0.7, offset: { x: 3, y: 0 } };
  it.each([
    [970, 700, 1, 0],
    [485, 900, 0.5, 0],
    [300, 700, 0.4, 0],
    [1200, 300, 1, 115],
  ])("%sx%s", (w, h, scale, x) => expect(computeSurfaceLayout(w, h, prev)).toEqual({ scale, offset: { x, y: 0 } }));
  it("keeps the previous layout for a zero size", () => {
    expect(computeSurfaceLayout(0, 700, prev)).toBe(prev);
    expect(computeSurfaceLayout(970, 0, prev)).toBe(prev);
  });
});

describe("stone button click rule", () => {
  it("accepts the first click, ignores clicks within 1000 ms, and blocked or handler-less clicks", () => {
    let now = 5000;
    const gate = createStoneClickGate(() => now);
    let count = 0;
    const handler = () => count++;
    expect(gate(false, handler)).toBe(true);
    now += 999;
    expect(gate(false, handler)).toBe(false);
    now += 1;
    expect(gate(false, handler)).toBe(true);
    now += 5000;
    expect(gate(true, handler)).toBe(false);
    expect(gate(false, undefined)).toBe(false);
    expect(count).toBe(2);
  });
});

describe("the interface's images", () => {
  it("the preload list names exactly the images that the style sheets and components draw", () => {
    const src = fileURLToPath(new URL("..", import.meta.url));
    const files = readdirSync(src, { recursive: true, encoding: "utf8" }).filter((f) => /\.(css|tsx)$/.test(f));
    const drawn = new Set<string>();
    for (const file of files) {
      for (const m of readFileSync(join(src, file), "utf8").matchAll(/["(](\/[A-Za-z0-9_]+\.png)[")]/g)) drawn.add(m[1]);
    }
    expect([...drawn].sort()).toEqual([...INTERFACE_IMAGES].sort());
  });

  it("the sign-in background is a 256-colour PNG of 1500 x 1085", () => {
    const png = readFileSync(fileURLToPath(new URL("../../public/GameBackground.png", import.meta.url)));
    expect(png.toString("latin1", 12, 16)).toBe("IHDR");
    // Width, height, bit depth 8 and colour type 3 (palette).
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([1500, 1085, 8, 3]);
    expect(png.length).toBeLessThan(700_000);
  });
});
