// The generated art measured against the layout that draws it: the news drawer's tab shapes against its tab
// buttons, and the parchment's texture across the places where its tiles meet.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite();

type Box = { left: number; right: number; top: number; bottom: number };

/** The box of the first element matching `css`, relative to the box of `origin`, in surface pixels. */
async function boxIn(page: Page, css: string, origin: string): Promise<Box> {
  return page.evaluate(
    ([c, o]) => {
      const b = document.querySelector(c)!.getBoundingClientRect();
      const r = document.querySelector(o)!.getBoundingClientRect();
      return { left: b.left - r.left, right: b.right - r.left, top: b.top - r.top, bottom: b.bottom - r.top };
    },
    [css, origin] as const,
  );
}

/** Per row of an image of the page, the runs of columns [start, end) whose alpha is at least half. */
async function opaqueRuns(page: Page, src: string, rows: number[]): Promise<[number, number][][]> {
  return page.evaluate(
    async ([url, ys]) => {
      const image = new Image();
      image.src = url;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const g = canvas.getContext("2d")!;
      g.drawImage(image, 0, 0);
      return ys.map((y) => {
        const alpha = g.getImageData(0, y, canvas.width, 1).data.filter((_, i) => i % 4 === 3);
        const runs: [number, number][] = [];
        alpha.forEach((a, x) => {
          const last = runs[runs.length - 1];
          if (a < 128) return;
          if (last && last[1] === x) last[1] = x + 1;
          else runs.push([x, x + 1]);
        });
        return runs;
      });
    },
    [src, rows] as const,
  );
}

describe("news drawer tabs", () => {
  it.each([
    { skin: "/NotesTabA.png", tab: "News" },
    { skin: "/NotesTabB.png", tab: "Patch Notes" },
  ])("the tab shapes of $skin fill the tab buttons and leave the close button free", async ({ skin, tab }) => {
    const l = await suite.open(signedIn(defaultConfig()));
    const page = l.page;
    await page.locator(".launcher-view").waitFor();
    await page.getByRole("button", { name: "Open news and patch notes" }).click();
    await page.getByRole("tab", { name: tab }).click();
    await expect.poll(() => page.locator("#news-drawer").boundingBox().then((b) => b?.x)).toBe(970 - 209);
    const buttons = [
      await boxIn(page, "#news-tab", "#news-drawer"),
      await boxIn(page, "#patch-notes-tab", "#news-drawer"),
    ];
    const close = await boxIn(page, ".news-drawer-close", "#news-drawer");
    expect(buttons.map((b) => [b.left, b.right, b.top, b.bottom])).toEqual([
      [10, 93, 11, 39],
      [93, 176, 11, 39],
    ]);
    expect([close.left, close.right]).toEqual([181, 201]);

    // Rows of the tab strip: the runs of each row left of the close button are the tab shapes.
    const rows = Array.from({ length: 39 - 13 - 2 }, (_, i) => 13 + i);
    const runs = await opaqueRuns(page, skin, rows);
    runs.forEach((row, i) => {
      // Nothing reaches left of the first button, and no shape runs on from the tabs towards the close button.
      expect(row[0][0], `row ${rows[i]}`).toBeGreaterThanOrEqual(buttons[0].left - 1);
      for (const [start, end] of row) {
        expect(end <= buttons[1].right + 1 || start >= buttons[1].right + 1, `row ${rows[i]}: ${start}-${end}`).toBe(true);
      }
    });
    // Halfway up, two shapes, each centred on its button; at the foot they span both buttons.
    const middle = runs[rows.indexOf(25)].filter(([, end]) => end <= close.left);
    expect(middle).toHaveLength(2);
    middle.forEach(([start, end], i) => {
      expect(Math.abs((start + end) / 2 - (buttons[i].left + buttons[i].right) / 2)).toBeLessThanOrEqual(1);
    });
    const foot = runs[runs.length - 1].filter(([, end]) => end <= close.left);
    expect(Math.abs(foot[0][0] - buttons[0].left)).toBeLessThanOrEqual(1);
    expect(Math.abs(foot[foot.length - 1][1] - buttons[1].right)).toBeLessThanOrEqual(1);
    await l.shot(`art-drawer-tabs-${tab.replace(" ", "-").toLowerCase()}`);
  });
});
