// Boxes, colours and sizes of what the player sees, measured in the 970 x 700 window against the design's numbers.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite();

type Box = { x: number; y: number; width: number; height: number };

async function box(l: Launcher, css: string): Promise<Box> {
  const b = await l.page.locator(css).first().boundingBox();
  if (!b) throw new Error(`${css} is not shown`);
  return { x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) };
}

const NOTICE = { id: "n", kind: "planned", state: "scheduled", title: "Realm maintenance" };

// Each banner host: how to get there, the banner's own class, and where the 520 x 32 strip must sit.
const BANNERS: { name: string; config: () => MockConfig; steps?: (l: Launcher) => Promise<void>; css: string; y: number }[] =
  [
    {
      name: "maintenance notice at the bottom of the main view",
      config: () => {
        const c = signedIn(defaultConfig());
        c.fetch["/api/launcher/status"] = { value: JSON.stringify({ status: 0, maintenance_notices: [NOTICE] }) };
        return c;
      },
      css: ".maintenance-banner-notice",
      y: 700 - 4 - 32,
    },
    {
      name: "e-mail confirmation at the top of the main view",
      config: () => {
        const c = signedIn(defaultConfig());
        c.account.me = { value: { status: 200, data: { status: 5 } } };
        return c;
      },
      css: ".launcher-view .account-confirmation-banner",
      y: 10,
    },
    {
      name: "e-mail confirmation at the top of the sign-in screen",
      config: () => {
        const c = defaultConfig();
        c.account.login = { value: { status: 403, data: { status: 5 } } };
        return c;
      },
      steps: async (l) => {
        await l.page.fill("#input-email", "wait@duskhollow.test");
        await l.page.fill("#input-password", "pw");
        await l.page.press("#input-password", "Enter");
      },
      css: ".login-screen .account-confirmation-banner",
      y: 10,
    },
  ];

describe("layout", () => {
  it.each(BANNERS)("banner centred: $name", async ({ config, steps, css, y }) => {
    const l = await suite.open(config());
    await steps?.(l);
    await l.page.locator(css).waitFor();
    expect(await box(l, css)).toEqual({ x: (970 - 520) / 2, y, width: 520, height: 32 });
    // The icon lies wholly inside the strip (a banner pushed left cut it off).
    const icon = await box(l, `${css} .maintenance-banner-icon`);
    expect(icon.x).toBeGreaterThanOrEqual(225);
    expect(icon.y + icon.height).toBeLessThanOrEqual(y + 32);
    await l.shot(`layout-banner-${css.replace(/[^a-z]+/g, "-").replace(/^-|-$/g, "")}`);
  });
});

describe("status screens", () => {
  it('"Game is running" is white, in the centre of the surface', async () => {
    const c = signedIn(defaultConfig());
    c.answers.is_game_running = { value: true };
    const l = await suite.open(c);
    const text = l.page.getByText("Game is running");
    await text.waitFor();
    expect(await text.evaluate((e) => getComputedStyle(e).color)).toBe("rgb(255, 255, 255)");
    const b = await box(l, ".game-running-text");
    expect(Math.abs(b.x + b.width / 2 - 485)).toBeLessThanOrEqual(1);
    expect(Math.abs(b.y + b.height / 2 - 350)).toBeLessThanOrEqual(1);
    await l.shot("layout-game-running");
  });
});

describe("sign-in buttons", () => {
  it("the sign-in screen's and the account dialog's stone buttons are plain 288 x 88 buttons", async () => {
    const l = await suite.open(defaultConfig());
    const login = l.page.locator(".login-screen .login-actions-row button");
    await login.waitFor();
    expect(await box(l, ".login-screen .login-actions-row button")).toMatchObject({ width: 288, height: 88 });
    const card = await box(l, ".login-paper-card");
    expect(card.y + card.height).toBeLessThanOrEqual(700);
    await l.shot("layout-sign-in-buttons");

    const dialog = await suite.open(signedIn(defaultConfig()));
    await dialog.page.locator(".launcher-account-button").click();
    await dialog.page.getByRole("menuitem", { name: "Add Account..." }).click();
    const actions = ".account-dialog-card .login-actions-row button";
    await dialog.page.locator(actions).first().waitFor();
    for (const i of [0, 1]) {
      const b = await dialog.page.locator(actions).nth(i).boundingBox();
      expect([b?.width, b?.height]).toEqual([288, 88]);
    }
    const dialogCard = await box(dialog, ".account-dialog-card");
    expect(dialogCard.y + dialogCard.height).toBeLessThanOrEqual(700);
    await dialog.shot("layout-account-dialog-buttons");
  });

  it("the connection error screen's Retry is a plain 288 x 88 button", async () => {
    const c = defaultConfig();
    c.answers.load_accounts = { error: "database is locked" };
    const l = await suite.open(c);
    await l.page.getByRole("button", { name: "Retry" }).waitFor();
    expect(await box(l, ".connection-error-screen .login-actions-row button")).toMatchObject({ width: 288, height: 88 });
    await l.shot("layout-connection-error");
  });
});

describe("images", () => {
  it("the first screen is drawn only once the interface's images are loaded", async () => {
    const c = defaultConfig();
    c.answers.load_accounts = { error: "database is locked" };
    const l = await suite.open(c, async (page) => {
      // Slow images: the connection error screen is ready to show long before they arrive.
      await page.route("**/*.png", (route) => void setTimeout(() => route.continue(), 600));
      await page.addInitScript(() => {
        new MutationObserver(() => {
          const w = window as unknown as { __shownAt?: number };
          if (w.__shownAt === undefined && document.querySelector(".connection-error-screen")) w.__shownAt = performance.now();
        }).observe(document, { childList: true, subtree: true });
      });
    });
    await l.page.locator(".connection-error-screen").waitFor();
    const images = await l.page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .filter((e) => e.name.endsWith(".png"))
        .map((e) => ({ name: new URL(e.name).pathname, late: (e as PerformanceResourceTiming).responseEnd > (window as unknown as { __shownAt: number }).__shownAt })),
    );
    expect(images.map((i) => i.name)).toEqual(expect.arrayContaining(["/GameBackground.png", "/PaperCenter.png", "/Download.png"]));
    expect(images.filter((i) => i.late)).toEqual([]);
    await l.shot("layout-first-screen-images");
  });
});
