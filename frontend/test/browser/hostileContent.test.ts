// The interface against hostile outside documents: each is refused or cut before a parser or the layout sees it,
// and a screen that still fails to draw leaves sign-out and Open Logs within reach.
import { deflateSync } from "node:zlib";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pngChunk } from "../../scripts/palette.mjs";
import { type Launcher, type MockAnswer, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite({ locale: "en-US" });

type Parsed = { type: string; length: number; text: string };
type SpyWindow = Window & { __parsed: Parsed[] };

/** Records every text handed to the page's DOMParser: its type, its length and its first characters. */
async function spyOnParser(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const spy = window as unknown as SpyWindow;
    spy.__parsed = [];
    const parse = DOMParser.prototype.parseFromString;
    DOMParser.prototype.parseFromString = function (this: DOMParser, text: string, type: DOMParserSupportedType) {
      spy.__parsed.push({ type, length: text.length, text: text.slice(0, 64) });
      return parse.call(this, text, type);
    };
  });
}
const parsed = (l: Launcher, type: string) =>
  l.page.evaluate((t) => (window as unknown as SpyWindow).__parsed.filter((p) => p.type === t), type);

const reply = (status: number, data: unknown): MockAnswer => ({ value: { status, data } });
const logged = async (l: Launcher, prefix: string) =>
  (await l.calls("plugin:log|log")).filter((c) => String(c.args.message).startsWith(prefix));

/** `count` attributes with names of their own, as a hostile document carries them. */
const attributes = (count: number) => Array.from({ length: count }, (_, i) => ` a${i}=""`).join("");
const feed = (items: string) => `<?xml version="1.0"?><rss version="2.0"><channel>${items}</channel></rss>`;
const newsItem = (title: string, extra = "") =>
  `<item${extra}><title>${title}</title><pubDate>Tue, 10 Jun 2025 14:00:00 GMT</pubDate><link>https://duskhollow.example/n</link></item>`;

/** A grey-scale PNG of one bit per pixel: a few kilobytes of file for any declared size. */
function png(width: number, height: number): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([1, 0, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (1 + Math.ceil(width / 8)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(rows, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

async function openDrawer(config: MockConfig, prepare?: (page: Page) => Promise<void>): Promise<Launcher> {
  const l = await suite.open(config, async (page) => {
    await spyOnParser(page);
    await prepare?.(page);
  });
  await l.page.locator(".launcher-view").waitFor();
  await l.page.getByRole("button", { name: "Open news and patch notes" }).click();
  return l;
}

describe("hostile outside content", () => {
  it("a news feed over its cap, or with one tag of too many attributes, never reaches the parser", async () => {
    const rows: [string, string][] = [
      ["one item with 100,000 attributes", feed(newsItem("Hostile", attributes(100_000)))],
      ["a tag of 5,000 characters", feed(newsItem("Long", ` a="${"x".repeat(5000)}"`))],
      ["a feed of more than 2 MiB", feed(newsItem("Filler").repeat(20_000))],
    ];
    for (const [what, body] of rows) {
      const config = signedIn(defaultConfig());
      config.fetch["/updates"] = { value: body };
      const l = await openDrawer(config);
      await l.page.locator(".news-drawer-message", { hasText: "Unable to load news" }).waitFor();
      expect(await parsed(l, "text/xml"), what).toEqual([]);
      expect(await logged(l, "Failed to fetch news:"), what).toHaveLength(1);
      await l.close();
    }

    // At the bounds a feed is read as before, and its long texts are cut to what a line can show.
    const config = signedIn(defaultConfig());
    const title = "T".repeat(100_000);
    config.fetch["/updates"] = { value: feed(newsItem(title, attributes(64)) + newsItem("Second", attributes(64))) };
    config.fetch["/api/launcher/patch_notes"] = { value: JSON.stringify({ patch_notes: [{ id: 1, title }] }) };
    const l = await openDrawer(config);
    const titles = l.page.locator("#news-drawer .news-drawer-title");
    await expect.poll(() => titles.count()).toBe(2);
    expect(await parsed(l, "text/xml")).toHaveLength(1);
    expect(await titles.first().textContent()).toBe(`${"T".repeat(255)}\u2026`);
    expect(await titles.first().getAttribute("title")).toBe(`${"T".repeat(255)}\u2026`);
    await l.page.getByRole("tab", { name: "Patch Notes" }).click();
    await expect.poll(() => titles.first().textContent()).toBe(`${"T".repeat(255)}\u2026`);
  });

  it("policy markup is cut to its cap and loses tags of too many attributes before the sanitiser sees it", async () => {
    const rows: [string, string, string, string[]][] = [
      [
        "400,000 attributes on one element",
        `<p>Terms</p><p${attributes(400_000)}>Cut away</p><p>End.</p>`,
        "Terms",
        ["Policy text of 4288928 characters cut to 524288", "Policy text: 1 tags with too many attributes"],
      ],
      [
        "50,000 attributes under the cap",
        `<p>Terms</p><p${attributes(50_000)}>Kept text</p><p>End.</p>`,
        "TermsKept textEnd.",
        ["Policy text: 1 tags with too many attributes"],
      ],
      ["480,000 paragraphs", `<p>Terms</p>${"<p>Clause.</p>".repeat(480_000)}`, "", ["Policy text of 6720012 characters cut"]],
    ];
    for (const [what, html, text, warnings] of rows) {
      const config = signedIn(defaultConfig());
      const policy = { type: "tos", label: "L".repeat(10_000), policy_version_id: 3, content_html: html };
      config.account.pending_policies = reply(200, { status: 0, policies: [policy] });
      const l = await suite.open(config);
      const dialog = l.page.getByRole("dialog");
      await dialog.waitFor();
      const content = dialog.locator(".policy-dialog-content");
      await content.locator("p").first().waitFor();
      for (const warning of warnings) expect(await logged(l, warning), what).toHaveLength(1);
      const shown = await content.evaluate((el) => ({
        chars: el.innerHTML.length,
        text: el.textContent ?? "",
        most: Math.max(0, ...[...el.querySelectorAll("*")].map((e) => e.attributes.length)),
      }));
      expect(shown.chars, what).toBeLessThanOrEqual(512 * 1024 + 64); // and what the parser closes of a cut tag
      expect(shown.most, what).toBeLessThanOrEqual(256);
      if (text !== "") expect(shown.text, what).toBe(text);
      expect(await dialog.locator("#policy-dialog-title").textContent(), what).toBe(`${"L".repeat(255)}\u2026`);
      await l.close();
    }
  });

  it("a policy image is drawn only within its box and the pixel budget; an absurd declared size is refused", async () => {
    const config = signedIn(defaultConfig());
    const html =
      '<p>Terms</p><img alt="small" src="https://img.duskhollow.test/small.png">' +
      '<img alt="huge" src="https://img.duskhollow.test/huge.png">' +
      '<img alt="declared" src="https://img.duskhollow.test/small.png" width="100000" height="100000">';
    config.account.pending_policies = reply(200, {
      status: 0,
      policies: [{ type: "tos", label: "Terms", policy_version_id: 4, content_html: html }],
    });
    const images: Record<string, Buffer> = { "/small.png": png(2000, 20), "/huge.png": png(16384, 16384) };
    const l = await suite.open(config, async (page) => {
      await page.route("https://img.duskhollow.test/**", (route) =>
        route.fulfill({ status: 200, contentType: "image/png", body: images[new URL(route.request().url()).pathname] }),
      );
    });
    const content = l.page.getByRole("dialog").locator(".policy-dialog-content");
    const small = content.locator('img[alt="small"]');
    await expect.poll(() => small.getAttribute("data-shown"), { timeout: 15_000 }).toBe("");
    const box = (await content.boundingBox())!;
    expect((await small.boundingBox())!.width).toBeLessThanOrEqual(box.width);
    const huge = content.locator('img[alt="huge"]');
    await expect.poll(() => huge.evaluate((img) => (img as HTMLImageElement).naturalWidth), { timeout: 15_000 }).toBe(16384);
    expect(await huge.getAttribute("data-shown")).toBeNull();
    expect(await huge.boundingBox()).toBeNull();
    expect(await content.locator('img[alt="declared"]').count()).toBe(0);
  });

  it("maintenance texts are cut before the banner draws them", async () => {
    const config = signedIn(defaultConfig());
    const notice = { id: "m", kind: "planned", state: "scheduled", title: "M".repeat(1 << 20), summary: "S".repeat(1 << 20) };
    config.fetch["/api/launcher/status"] = { value: JSON.stringify({ status: 0, maintenance_notices: [notice] }) };
    const l = await suite.open(config);
    const title = l.page.locator(".maintenance-banner-title");
    await title.waitFor();
    expect(await title.textContent()).toBe(`${"M".repeat(255)}\u2026`);
    expect(await l.page.locator(".maintenance-banner").getAttribute("title")).toBe(`${"S".repeat(2047)}\u2026`);
  });

  it("wrongly typed channels are dropped and logged; the others stay usable", async () => {
    const config = signedIn(defaultConfig());
    const channel = (slug: unknown, version: unknown = "1.0.0") => ({ slug, version, manifest_url: "https://x/m", chunks_url: "https://x/c" });
    const versions = [
      channel({ slug: "dhv" }),
      channel("dhv"),
      channel(["dhv_ptr"]),
      channel(7),
      channel(null),
      channel(true),
      channel("d".repeat(4 << 20)),
      channel("dhv_ptr", { major: 1 }),
      channel("dhv_stg"),
    ];
    config.account.game_versions = reply(200, { status: 0, versions });
    const l = await suite.open(config);
    await l.page.locator(".launcher-view").waitFor();
    await expect.poll(() => l.page.locator(".game-dropdown-label").textContent()).toBe("Duskhollow");
    await expect.poll(async () => (await logged(l, "Dropped 7 game channels")).length).toBe(1);
    const slugs = (await l.calls("get_game_state")).map((c) => c.args.slug);
    expect(slugs.every((s) => s === "dhv")).toBe(true);
    await l.page.locator(".game-dropdown-head").click();
    await expect.poll(() => l.page.locator(".game-dropdown-row").allTextContents()).toEqual(["Duskhollow - Staging"]);
    expect(await l.page.locator(".launcher-account-button").count()).toBe(1);
  });
});

describe("a screen that fails to draw", () => {
  it("is logged, and leaves Open Logs and sign-out; uncaught errors and reportError reach the log", async () => {
    const config = signedIn(defaultConfig());
    config.fetch["/updates"] = { value: feed(newsItem("Dated")) };
    config.answers.open_log_dir = { value: null };
    config.answers.remove_account = { value: null };
    config.account.logout = reply(200, { status: 0 });
    // Drawing the news item's date throws, as any fault of a screen would.
    const l = await suite.open(config, async (page) => {
      await page.addInitScript(() => {
        Date.prototype.toLocaleDateString = () => {
          throw new Error("date drawing failed");
        };
      });
    });
    const card = l.page.locator(".screen-failure");
    await card.waitFor();
    expect(await card.getByRole("alert").textContent()).toBe("Something went wrong while showing this screen.");
    await expect.poll(async () => (await logged(l, "The interface failed to draw its screen: Error: date drawing failed")).length).toBe(1);
    expect((await logged(l, "The interface failed to draw its screen:"))[0].args.level).toBe(5);

    await card.getByRole("button", { name: "Open Logs" }).click();
    await expect.poll(async () => (await l.calls("open_log_dir")).length).toBe(1);

    await l.page.evaluate(() => {
      setTimeout(() => {
        throw new Error("timer failed");
      });
      reportError(new Error("reported failure"));
      void Promise.reject(new Error("lost rejection"));
    });
    for (const line of ["Uncaught error: Error: timer failed", "Uncaught error: Error: reported failure", "Unhandled rejection: Error: lost rejection"]) {
      await expect.poll(async () => (await logged(l, line)).length).toBe(1);
    }

    await card.getByRole("button", { name: "Sign out" }).click();
    await l.page.locator(".login-screen #login-form").waitFor();
    expect(await l.calls("remove_account")).toEqual([{ name: "remove_account", args: { username: "player@duskhollow.test" } }]);
  });
});
