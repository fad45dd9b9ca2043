// The maintenance banner against scripted status documents, with the clock fixed and the page in Berlin time.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockWindow, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const NOW = Date.parse("2025-06-10T12:00:00Z"); // 14:00 in Berlin
const STATUS = "/api/launcher/status";
const suite = browserSuite({ locale: "en-US", timezoneId: "Europe/Berlin" });

const notice = (fields: Record<string, unknown>) => ({ id: "n", kind: "planned", state: "scheduled", ...fields });
const doc = (...notices: unknown[]) => JSON.stringify({ status: 0, maintenance_notices: notices });

async function banner(l: Launcher) {
  return l.page.evaluate(() => {
    const el = document.querySelector(".maintenance-banner");
    const view = document.querySelector(".launcher-view");
    return {
      title: el?.querySelector(".maintenance-banner-title")?.textContent ?? null,
      // Chromium builds differ in the blank before AM/PM (a narrow no-break space in some ICU versions).
      window: el?.querySelector(".maintenance-banner-window")?.textContent?.replace(/\u202f/g, " ") ?? null,
      blocked: view?.getAttribute("data-launch-blocked") === "maintenance",
    };
  });
}

async function openPaused(config = signedIn(defaultConfig())): Promise<Launcher> {
  const l = await suite.open(config, (page) => page.clock.install({ time: NOW }));
  await l.page.locator(".launcher-view").waitFor();
  await expect.poll(async () => (await l.calls("fetch_rss")).length).toBeGreaterThan(0);
  await l.page.clock.pauseAt(NOW + 10_000);
  return l;
}

/** Serves the next status document and runs the main view's one-minute period once. */
async function nextDocument(l: Launcher, body: string | { error: string }) {
  await l.page.evaluate(
    ([path, answer]) => {
      (window as unknown as MockWindow).__mock.config.fetch[path] = answer;
    },
    [STATUS, typeof body === "string" ? { value: body } : body] as const,
  );
  const before = (await l.calls("fetch_rss")).filter((c) => String(c.args.url).endsWith(STATUS)).length;
  await l.page.clock.fastForward(60_000);
  await expect
    .poll(async () => (await l.calls("fetch_rss")).filter((c) => String(c.args.url).endsWith(STATUS)).length)
    .toBe(before + 1);
}

// Each row is the next status document; the banner must show the expected notice (title null: no banner).
const ROWS: [string, string | { error: string }, { title: string | null; window: string | null; blocked: boolean }][] =
  [
    [
      "an in-progress emergency that does not block outranks an in-progress planned notice that blocks",
      doc(
        notice({
          id: "p",
          state: "in_progress",
          blocks_launch: true,
          ends_at: "2025-06-10T13:30:00Z",
          title: "Patch day",
        }),
        notice({
          id: 7,
          kind: "emergency",
          state: "in_progress",
          ends_at: "2025-06-10T13:30:00Z",
          title: "<b>Realm</b> outage",
        }),
      ),
      { title: "<b>Realm</b> outage", window: "In progress · Expected until 3:30 PM GMT+2", blocked: false },
    ],
    [
      "an in-progress notice without an end blocks launching; a blank title gets the kind's title",
      doc(notice({ state: "in_progress", blocks_launch: true, title: "   " })),
      { title: "Planned Maintenance", window: "In progress", blocked: true },
    ],
    [
      "an ended notice never shows, nor one for another channel only",
      doc(
        notice({
          id: "e",
          kind: "emergency",
          state: "in_progress",
          blocks_launch: true,
          ends_at: "2025-06-10T11:00:00Z",
        }),
        notice({ id: "o", affected_game_slugs: ["dhv_ptr"], title: "PTR only" }),
        notice({ id: "r", kind: "emergency", state: "resolved", title: "Resolved" }),
      ),
      { title: null, window: null, blocked: false },
    ],
    [
      "the earlier start wins and one without a start loses; a same-day end shows as a time",
      doc(
        notice({ id: "l", title: "Later", starts_at: "2025-06-12T08:00:00Z", ends_at: "2025-06-12T10:00:00Z" }),
        notice({ id: "x", title: "No start", affected_game_slugs: ["dhv"] }),
        notice({ id: "s", title: "Earlier", starts_at: "2025-06-10T14:00:00Z", ends_at: "2025-06-10T16:00:00Z" }),
      ),
      { title: "Earlier", window: "Jun 10, 4:00 PM GMT+2\u20136:00 PM GMT+2", blocked: false },
    ],
    [
      "a document with status 1 leaves the banner as it was",
      JSON.stringify({ status: 1, maintenance_notices: [] }),
      { title: "Earlier", window: "Jun 10, 4:00 PM GMT+2\u20136:00 PM GMT+2", blocked: false },
    ],
    [
      "an end on the next local day shows a full date and time",
      doc(notice({ title: "Overnight", starts_at: "2025-06-10T20:00:00Z", ends_at: "2025-06-10T23:00:00Z" })),
      { title: "Overnight", window: "Jun 10, 10:00 PM GMT+2\u2013Jun 11, 1:00 AM GMT+2", blocked: false },
    ],
    [
      "a failed fetch leaves the banner as it was",
      { error: "error sending request for url" },
      { title: "Overnight", window: "Jun 10, 10:00 PM GMT+2\u2013Jun 11, 1:00 AM GMT+2", blocked: false },
    ],
    [
      "a start alone",
      doc(notice({ title: "Morning", starts_at: "2025-06-11T07:00:00+00:00" })),
      { title: "Morning", window: "Starts Jun 11, 9:00 AM GMT+2", blocked: false },
    ],
    [
      "no times; an emergency without a title",
      doc(notice({ kind: "emergency", starts_at: "tomorrow-ish" })),
      { title: "Emergency Maintenance", window: "Scheduled", blocked: false },
    ],
    [
      "blocks_launch given as text or number does not block",
      doc(
        notice({ id: "t", state: "in_progress", blocks_launch: "true", title: "Text flag" }),
        notice({ id: "1", state: "in_progress", blocks_launch: 1, title: "Number flag" }),
      ),
      { title: "Text flag", window: "In progress", blocked: false },
    ],
    [
      "malformed notices are dropped; a numeric id 0 survives",
      doc(
        null,
        [1],
        notice({ id: "", kind: "emergency", state: "in_progress", title: "Empty id" }),
        notice({ id: "k", kind: "outage", state: "in_progress", title: "Bad kind" }),
        notice({ id: 0, title: "Zero" }),
      ),
      { title: "Zero", window: "Scheduled", blocked: false },
    ],
    ["an empty list removes the banner", doc(), { title: null, window: null, blocked: false }],
  ];

describe("maintenance banner", () => {
  it("selects the notice and writes its time window, one status document after another", async () => {
    const l = await openPaused();
    for (const [name, body, expected] of ROWS) {
      await nextDocument(l, body);
      await expect.poll(() => banner(l), { message: name, timeout: 5000 }).toEqual(expected);
      if (name.startsWith("an in-progress emergency")) {
        const section = l.page.locator(".maintenance-banner");
        expect(await section.getAttribute("aria-live")).toBe("assertive");
        expect((await section.getAttribute("aria-label"))?.replace(/\u202f/g, " ")).toBe(
          `<b>Realm</b> outage: ${expected.window}`,
        );
        expect(await section.locator("b").count()).toBe(0);
        await l.shot("maintenance-banner-emergency");
      }
    }
    const warnings = await l.calls("plugin:log|log");
    expect(warnings.some((c) => String(c.args.message).startsWith("Failed to fetch launcher status:"))).toBe(true);
  });

  it("offers Details only for safe addresses and opens them in the browser", async () => {
    const config = signedIn(defaultConfig());
    config.fetch[STATUS] = {
      value: doc(
        notice({
          title: "Database upgrade",
          summary: " Short downtime ",
          starts_at: "2025-06-10T18:00:00Z",
          details_url: "/status/db",
        }),
      ),
    };
    const l = await openPaused(config);
    const section = l.page.locator(".maintenance-banner");
    await section.waitFor();
    expect(await section.getAttribute("title")).toBe("Short downtime");
    expect(await section.getAttribute("aria-live")).toBe("polite");
    await l.shot("maintenance-banner");
    await section.getByRole("button", { name: "Details" }).click();
    expect(await l.calls("plugin:opener|open_url")).toEqual([
      { name: "plugin:opener|open_url", args: { url: "https://accounts.duskhollow.example/status/db" } },
    ]);
    await nextDocument(l, doc(notice({ title: "Elsewhere", details_url: "https://evilduskhollow.example/x" })));
    await expect.poll(() => section.locator(".maintenance-banner-title").textContent()).toBe("Elsewhere");
    expect(await section.getByRole("button", { name: "Details" }).count()).toBe(0);
    expect(await section.locator(".maintenance-banner-separator").count()).toBe(1);
  });
});
