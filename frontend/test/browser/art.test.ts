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

    // Where the skin is clear (between and around the tab shapes, the corners of the close button's socket), the
    // scene behind the drawer shows through, never the plain field laid behind its content: the tab strip looks
    // the same with the field taken away.
    const strip = { x: 970 - 209, y: 92, width: 209, height: 40 };
    const drawn = await page.screenshot({ clip: strip });
    const style = await page.addStyleTag({ content: ".news-drawer-field { visibility: hidden; }" });
    expect((await page.screenshot({ clip: strip })).equals(drawn)).toBe(true);
    await style.evaluate((e) => (e as Element).remove());
    await l.shot(`art-drawer-tabs-${tab.replace(" ", "-").toLowerCase()}`);
  });
});

/** Mean absolute step between neighbouring pixels (summed over R, G and B) across each column pair or row pair. */
async function steps(page: Page, png: Buffer): Promise<{ columns: number[]; rows: number[] }> {
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const g = canvas.getContext("2d")!;
    g.drawImage(image, 0, 0);
    const { width, height } = canvas;
    const px = g.getImageData(0, 0, width, height).data;
    const step = (a: number, b: number) =>
      Math.abs(px[a] - px[b]) + Math.abs(px[a + 1] - px[b + 1]) + Math.abs(px[a + 2] - px[b + 2]);
    // columns[x]: between columns x - 1 and x; rows[y]: between rows y - 1 and y.
    const columns = [0];
    for (let x = 1; x < width; x++) {
      let sum = 0;
      for (let y = 0; y < height; y++) sum += step((y * width + x) * 4, (y * width + x - 1) * 4);
      columns.push(sum / height);
    }
    const rows = [0];
    for (let y = 1; y < height; y++) {
      let sum = 0;
      for (let x = 0; x < width; x++) sum += step((y * width + x) * 4, ((y - 1) * width + x) * 4);
      rows.push(sum / width);
    }
    return { columns, rows };
  }, png.toString("base64"));
}

describe("parchment", () => {
  const CARDS: { name: string; css: string; open: () => ReturnType<typeof suite.open> }[] = [
    { name: "sign-in card", css: ".login-paper-card", open: () => suite.open(defaultConfig()) },
    {
      name: "settings card",
      css: ".settings-card",
      open: async () => {
        const l = await suite.open(signedIn(defaultConfig()));
        await l.page.getByRole("button", { name: "Settings" }).click();
        return l;
      },
    },
  ];

  it.each(CARDS)("no seam where the tiles of the $name meet", async ({ css, open }) => {
    const l = await open();
    const page = l.page;
    await page.locator(css).waitFor();
    // Only the frame: the card's content hidden, so the texture is measured where the text would be.
    await page.addStyleTag({ content: `${css} > :not(.paper-frame) { visibility: hidden !important; }` });
    const card = (await page.locator(css).boundingBox())!;
    const [left, top, width, height] = [card.x, card.y, card.width, card.height].map(Math.round);
    const center = { width: width - 80, height: height - 80 };
    // The centre region alone: between the frame's edges, the whole height and width of the middle cell.
    const shot = await page.screenshot({ clip: { x: left + 40, y: top + 40, width: center.width, height: center.height } });
    const { columns, rows } = await steps(page, shot);
    // Where tiles meet inside it, and on its borders with the edge cells (measured just outside, below).
    const tileEdges = (size: number) => {
      const n = Math.max(1, Math.round(size / 176));
      return Array.from({ length: n - 1 }, (_, k) => Math.round(((k + 1) * size) / n));
    };
    const xSeams = tileEdges(center.width);
    const ySeams = tileEdges(center.height);
    const inside = (values: number[], seams: number[]) =>
      values.filter((_, i) => i > 0 && !seams.some((s) => Math.abs(s - i) <= 1));
    const xInside = inside(columns, xSeams);
    const yInside = inside(rows, ySeams);

    // The borders between the centre and the edge cells: the pair of pixels on either side of each.
    const across = async (clip: { x: number; y: number; width: number; height: number }, vertical: boolean) => {
      const s = await steps(page, await page.screenshot({ clip }));
      return vertical ? s.columns[1] : s.rows[1];
    };
    const borders = [
      await across({ x: left + 39, y: top + 40, width: 2, height: center.height }, true),
      await across({ x: left + width - 41, y: top + 40, width: 2, height: center.height }, true),
      await across({ x: left + 40, y: top + 39, width: center.width, height: 2 }, false),
      await across({ x: left + 40, y: top + height - 41, width: center.width, height: 2 }, false),
    ];
    const seams = [...xSeams.map((x) => columns[x]), ...ySeams.map((y) => rows[y]), ...borders];
    const most = Math.max(...xInside, ...yInside);
    expect(seams.filter((s) => s > most), `inside a tile at most ${most.toFixed(2)}`).toEqual([]);
    await l.shot(`art-parchment-${css.slice(1)}`);
  });
});

describe("channel selector", () => {
  it("scrolled rows stay below the list's painted top edge; a long slug in the head ends in an ellipsis", async () => {
    const c = signedIn(defaultConfig());
    const long = "dhv_seasonal_event_preview_with_a_name_far_too_long_for_the_head";
    const slugs = [long, "dhv", "dhv_ptr", "dhv_stg", "dhv_dev", "dhv_fnf", "dhv_qa"];
    const versions = slugs.map((slug) => ({ slug, version: "1", manifest_url: "https://x/m", chunks_url: "https://x/c" }));
    c.account.game_versions = { value: { status: 200, data: { status: 0, versions } } };
    c.answers.load_database = { value: { remember: true, username: "", token: "", current_game: long } };
    const l = await suite.open(c);
    const page = l.page;
    const label = page.locator(".game-dropdown-label");
    await expect.poll(() => label.textContent()).toBe(long);
    await page.locator(".game-dropdown-head").click();
    const list = (await page.locator(".game-dropdown-list").boundingBox())!;
    // The band above the first row, where the list's painted edge is: the same whether the rows are scrolled or not.
    const band = { x: list.x, y: list.y, width: list.width, height: 10 };
    const still = await page.screenshot({ clip: band });
    await page.locator('[role="listbox"]').evaluate((e) => (e.scrollTop = 13));
    expect((await page.screenshot({ clip: band })).equals(still)).toBe(true);
    await l.shot("art-channel-list-scrolled");
    expect(await label.evaluate((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow])).toEqual([
      true,
      "ellipsis",
    ]);
  });
});
