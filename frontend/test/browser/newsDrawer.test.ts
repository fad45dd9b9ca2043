// The news drawer against a scripted feed and patch-note list.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockWindow, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite({ locale: "en-US" });

const escapeXml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const item = (title: string, pubDate: string | null, link: string | null) =>
  `<item><title>${escapeXml(title)}</title>${pubDate === null ? "" : `<pubDate>${pubDate}</pubDate>`}${
    link === null ? "" : `<link>${escapeXml(link)}</link>`
  }</item>`;

const FEED = `<?xml version="1.0"?><rss version="2.0"><channel><title>Duskhollow</title>${[
  item(
    "<script>alert(1)</script> Patch 1.5 is live",
    "Tue, 10 Jun 2025 14:00:00 GMT",
    "https://duskhollow.example/news/1",
  ),
  item("No link here", "Mon, 09 Jun 2025 10:00:00 GMT", null),
  item("Festival of Lanterns", "sometime next week", "javascript:alert(document.cookie)"),
  ...Array.from({ length: 12 }, (_, i) =>
    item(
      `Developer diary ${i + 1}: the long road to the northern marshes`,
      "Sun, 01 Jun 2025 09:00:00 GMT",
      `https://duskhollow.example/news/d${i}`,
    ),
  ),
].join("")}</channel></rss>`;

const NOTES = JSON.stringify({
  patch_notes: [
    { id: 15, title: "Patch 1.5.0", version: "1.5.0", published_at: "2025-06-10T12:00:00Z" },
    { id: "1.4/../../account", title: "Hotfix <i>1.4.3</i>", version: "1.4.3" },
  ],
});

function drawerConfig(): MockConfig {
  const config = signedIn(defaultConfig());
  config.fetch["/updates"] = { value: FEED };
  config.fetch["/api/launcher/patch_notes"] = { value: NOTES };
  return config;
}

const open = async (config: MockConfig, prepare?: Parameters<typeof suite.open>[1]) => {
  const l = await suite.open(config, prepare);
  await l.page.locator(".launcher-view").waitFor();
  return l;
};

const fetched = async (l: Launcher, path: string) =>
  (await l.calls("fetch_rss")).filter((c) => new URL(String(c.args.url)).pathname === path).length;

const loggedErrors = async (l: Launcher, prefix: string) =>
  (await l.calls("plugin:log|log")).filter((c) => String(c.args.message).startsWith(prefix));

describe("news drawer", () => {
  it("opens on News with its items as plain text, scrolls by keys and pointer, and closes on Escape", async () => {
    const l = await open(drawerConfig());
    const page = l.page;
    const drawer = page.locator("#news-drawer");
    expect(await drawer.getAttribute("aria-hidden")).toBe("true");
    await page.getByRole("button", { name: "Open news and patch notes" }).click();
    await page.locator(".news-drawer.is-open").waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("news-tab");

    const items = drawer.locator(".news-drawer-item");
    await expect.poll(() => items.count()).toBe(14);
    const first = items.nth(0);
    expect(await first.locator(".news-drawer-title").textContent()).toBe("<script>alert(1)</script> Patch 1.5 is live");
    expect(await first.locator(".news-drawer-title").getAttribute("title")).toBe(
      "<script>alert(1)</script> Patch 1.5 is live",
    );
    expect(await drawer.locator("script").count()).toBe(0);
    expect(await first.locator(".news-drawer-date").textContent()).toBe("6/10/2025");
    expect(await items.nth(1).locator(".news-drawer-date").textContent()).toBe("sometime next week");

    await page.waitForTimeout(300); // the slide-in
    await l.shot("news-drawer-open");

    await first.getByRole("button", { name: "Read More ›" }).click();
    await items.nth(1).getByRole("button", { name: "Read More ›" }).click();
    await expect.poll(() => loggedErrors(l, "Failed to open link:")).toHaveLength(1);
    expect(await l.calls("plugin:opener|open_url")).toEqual([
      { name: "plugin:opener|open_url", args: { url: "https://duskhollow.example/news/1" } },
    ]);

    const bar = page.getByRole("scrollbar", { name: "Scroll news" });
    const thumb = bar.locator(".news-drawer-scroll-thumb");
    const content = page.locator("#news-drawer-content");
    const max = await content.evaluate((el) => el.scrollHeight - el.clientHeight);
    expect(max).toBeGreaterThan(0);
    await bar.focus();
    await page.keyboard.press("End");
    await expect.poll(() => thumb.evaluate((el) => (el as HTMLElement).style.top)).toBe("389px");
    expect(await bar.getAttribute("aria-valuenow")).toBe(String(Math.round(max)));
    expect(await bar.getAttribute("aria-valuemax")).toBe(String(Math.ceil(max)));
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => content.evaluate((el) => el.scrollTop)).toBe(max - 40);
    await page.keyboard.press("Home");
    await expect.poll(() => thumb.evaluate((el) => (el as HTMLElement).style.top)).toBe("0px");
    const box = (await bar.boundingBox())!;
    await page.mouse.click(box.x + 9, box.y + box.height - 2);
    await expect.poll(() => content.evaluate((el) => el.scrollTop)).toBe(max);
    await page.mouse.move(box.x + 9, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 9, box.y + 5);
    await page.mouse.up();
    await expect.poll(() => content.evaluate((el) => el.scrollTop)).toBe(0);

    await page.keyboard.press("Escape");
    await page.locator(".news-drawer:not(.is-open)").waitFor();
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("news-drawer-toggle");
    expect(await drawer.getAttribute("aria-hidden")).toBe("true");
  });

  it("lists patch notes with their pages; a short list has no scroll bar", async () => {
    const l = await open(drawerConfig());
    const page = l.page;
    await page.getByRole("button", { name: "Open news and patch notes" }).click();
    await page.getByRole("tab", { name: "Patch Notes" }).click();
    expect(await page.getByRole("tab", { name: "Patch Notes" }).getAttribute("aria-selected")).toBe("true");
    const items = page.locator("#news-drawer .news-drawer-item");
    await expect.poll(() => items.count()).toBe(2);
    expect(await items.nth(0).locator(".news-drawer-date").allTextContents()).toEqual(["1.5.0", "6/10/2025"]);
    expect(await items.nth(1).locator(".news-drawer-date").allTextContents()).toEqual(["1.4.3", ""]);
    expect(await page.locator("#news-drawer i").count()).toBe(0);
    expect(await page.getByRole("scrollbar").count()).toBe(0);
    await page.waitForTimeout(300);
    await l.shot("news-drawer-patch-notes");
    await items.nth(1).getByRole("button", { name: "Hotfix <i>1.4.3</i>" }).click();
    await items.nth(0).getByRole("button", { name: "Patch 1.5.0" }).click();
    await expect
      .poll(async () => (await l.calls("plugin:opener|open_url")).map((c) => c.args.url))
      .toEqual([
        "https://accounts.duskhollow.example/community/patch_notes/1.4%2F..%2F..%2Faccount",
        "https://accounts.duskhollow.example/community/patch_notes/15",
      ]);
    await page.getByRole("button", { name: "Close news and patch notes" }).click();
    await page.locator(".news-drawer:not(.is-open)").waitFor();
  });

  it("refuses a feed with a document type or entities, and shows at most 200 entries of a list", async () => {
    const entityFeed = (prolog: string) =>
      `<?xml version="1.0"?>${prolog}<rss version="2.0"><channel>${item("Entity &e;", "", "https://duskhollow.example/e")}</channel></rss>`;
    for (const prolog of ['<!DOCTYPE rss [<!ENTITY e "expanded">]>', '<!doctype rss SYSTEM "x.dtd">']) {
      const config = drawerConfig();
      config.fetch["/updates"] = { value: entityFeed(prolog) };
      const l = await open(config);
      await l.page.getByRole("button", { name: "Open news and patch notes" }).click();
      await l.page.locator(".news-drawer-message", { hasText: "Unable to load news" }).waitFor();
      expect(await l.page.locator(".news-drawer-item").count()).toBe(0);
      expect(await loggedErrors(l, "Failed to fetch news:")).toHaveLength(1);
      await l.close();
    }

    const config = drawerConfig();
    const many = Array.from({ length: 1000 }, (_, i) => i);
    config.fetch["/updates"] = {
      value: `<rss><channel>${many.map((i) => item(`News ${i}`, "", `https://duskhollow.example/n${i}`)).join("")}</channel></rss>`,
    };
    config.fetch["/api/launcher/patch_notes"] = {
      value: JSON.stringify({ patch_notes: many.map((i) => ({ id: i, title: `Note ${i}` })) }),
    };
    const l = await open(config);
    await l.page.getByRole("button", { name: "Open news and patch notes" }).click();
    const items = l.page.locator("#news-drawer .news-drawer-item");
    await expect.poll(() => items.count()).toBe(200);
    expect(await items.last().locator(".news-drawer-title").textContent()).toBe("News 199");
    await l.page.getByRole("tab", { name: "Patch Notes" }).click();
    await expect.poll(() => items.last().locator(".news-drawer-title").textContent()).toBe("Note 199");
    expect(await items.count()).toBe(200);
  });

  it("a new main view takes fresh lists from the cache and fetches again after five minutes", async () => {
    const config = drawerConfig();
    const l = await open(config, (page) => page.clock.install({ time: Date.parse("2025-06-10T12:00:00Z") }));
    const page = l.page;
    const remount = async () => {
      await l.setAnswer("is_game_running", { value: true });
      await page.clock.runFor(1_000);
      await page.getByText("Game is running").waitFor();
      await l.setAnswer("is_game_running", { value: false });
      await page.clock.runFor(1_000);
      await page.locator(".launcher-view").waitFor();
    };
    await expect.poll(() => fetched(l, "/updates")).toBe(1);
    await expect.poll(() => page.locator(".news-drawer-item").count()).toBe(14);

    await remount();
    expect(await page.locator(".news-drawer-item").count()).toBe(14);
    expect(await fetched(l, "/updates")).toBe(1);
    expect(await fetched(l, "/api/launcher/patch_notes")).toBe(1);

    await page.evaluate(() => {
      const fetch = (window as unknown as MockWindow).__mock.config.fetch;
      fetch["/updates"] = { error: "error sending request for url (https://duskhollow.example/updates?format=rss)" };
      fetch["/api/launcher/patch_notes"] = { value: "null" };
    });
    await page.clock.fastForward(300_000);
    await remount();
    await expect.poll(() => fetched(l, "/updates")).toBe(2);
    await page.getByRole("button", { name: "Open news and patch notes" }).click();
    await page.locator(".news-drawer-message", { hasText: "Unable to load news" }).waitFor();
    await page.getByRole("tab", { name: "Patch Notes" }).click();
    await page.locator(".news-drawer-message", { hasText: "Unable to load patch notes" }).waitFor();
    expect(await loggedErrors(l, "Failed to fetch news:")).toHaveLength(1);
    expect(await loggedErrors(l, "Failed to fetch patch notes:")).toHaveLength(1);
  });
});

describe("news feed cap", () => {
  it("counts the items kept: 200 unusable items before three good ones still show the three", async () => {
    const config = signedIn(defaultConfig());
    const unusable = Array.from({ length: 200 }, (_, i) =>
      i % 2 ? item(`No link ${i}`, null, null) : item("", null, `https://duskhollow.example/x${i}`),
    );
    const good = Array.from({ length: 3 }, (_, i) => item(`Kept ${i}`, null, `https://duskhollow.example/k${i}`));
    const feed = [...unusable, ...good].join("");
    config.fetch["/updates"] = { value: `<?xml version="1.0"?><rss version="2.0"><channel>${feed}</channel></rss>` };
    const l = await open(config);
    await l.page.getByRole("button", { name: "Open news and patch notes" }).click();
    const titles = l.page.locator("#news-drawer .news-drawer-title");
    await expect.poll(() => titles.allTextContents()).toEqual(["Kept 0", "Kept 1", "Kept 2"]);
  });
});
