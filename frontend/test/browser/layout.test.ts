// Boxes, colours and sizes of what the player sees, measured in the 970 x 700 window against the design's numbers.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";
import { BAR_IMAGES, INTERFACE_IMAGES } from "../../src/look/images";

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
  // Each first screen, reached with every picture 300 ms late: it waits for the pictures it shows, and for no other.
  const FIRST_SCREENS: { screen: string; config: () => MockConfig; alsoEarly?: string[] }[] = [
    { screen: "LoginScreen", config: defaultConfig },
    {
      screen: "ConnectionErrorScreen",
      config: () => {
        const c = defaultConfig();
        c.answers.load_accounts = { error: "database is locked" };
        return c;
      },
    },
    // The loading screen is the one chosen until the stored account is known; its picture may be asked for first.
    // The progress bar's pieces come with the main view: an installed channel's verification shows the bar a
    // moment after the view appears, before anyone can know whether it will.
    {
      screen: "LauncherView",
      config: () => signedIn(defaultConfig()),
      alsoEarly: ["/GameBackground.png", ...BAR_IMAGES],
    },
  ];

  it.each(FIRST_SCREENS)("$screen waits only for its own images; the rest load after it is painted", async ({ screen, config, alsoEarly }) => {
    const l = await suite.open(config(), async (page) => {
      await page.route("**/*.png", (route) => void setTimeout(() => route.continue(), 300));
      // At the moment the first screen is put in: which pictures its elements use, and which of them are seen
      // (drawn, opaque and inside the 970 x 700 surface).
      await page.addInitScript(() => {
        type Shown = { screen: string; at: number; used: string[]; seen: string[] };
        const w = window as unknown as { __first?: Shown };
        const observer = new MutationObserver(() => {
          const screen = document.querySelector(".app-surface")?.getAttribute("data-screen");
          if (!screen) return;
          observer.disconnect();
          const at = performance.now();
          const used = new Set<string>();
          const seen = new Set<string>();
          for (const e of document.querySelectorAll<HTMLElement>(".app-surface *")) {
            const style = getComputedStyle(e);
            const urls = [...`${style.backgroundImage} ${style.borderImageSource}`.matchAll(/url\("([^"]+)"\)/g)].map((m) => m[1]);
            if (e instanceof HTMLImageElement) urls.push(e.src);
            const paths = urls.map((u) => new URL(u, location.href).pathname);
            paths.forEach((p) => used.add(p));
            const r = e.getBoundingClientRect();
            const inside = r.right > 0 && r.left < 970 && r.bottom > 0 && r.top < 700;
            if (inside && e.checkVisibility({ opacityProperty: true, visibilityProperty: true })) paths.forEach((p) => seen.add(p));
          }
          w.__first = { screen, at, used: [...used], seen: [...seen] };
        });
        observer.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-screen"] });
      });
    });
    await l.page.locator(`.app-surface[data-screen="${screen}"]`).waitFor();
    // Every interface image is asked for in the end.
    await l.page.waitForFunction(
      (n) => performance.getEntriesByType("resource").filter((e) => e.name.endsWith(".png")).length >= n,
      INTERFACE_IMAGES.length,
    );
    const { first, loads } = await l.page.evaluate(() => ({
      first: (window as unknown as { __first: { screen: string; at: number; used: string[]; seen: string[] } }).__first,
      loads: (performance.getEntriesByType("resource") as PerformanceResourceTiming[])
        .filter((e) => e.name.endsWith(".png"))
        .map((e) => ({ name: new URL(e.name).pathname, startTime: e.startTime, responseEnd: e.responseEnd })),
    }));
    expect(first.screen).toBe(screen);
    expect(first.seen.length).toBeGreaterThan(0);
    const loadOf = (name: string) => loads.find((e) => e.name === name);
    // What the first screen shows had arrived before it was put in ...
    expect(first.seen.filter((name) => !((loadOf(name)?.responseEnd ?? Infinity) <= first.at))).toEqual([]);
    // ... and nothing it does not use was asked for before it: the rest waited for the first paint.
    const early = loads.filter((e) => e.startTime < first.at).map((e) => e.name);
    expect(early.filter((name) => !first.used.includes(name) && !alsoEarly?.includes(name))).toEqual([]);
    expect(new Set(loads.map((e) => e.name))).toEqual(new Set(INTERFACE_IMAGES));
    await l.shot(`layout-first-screen-images-${screen}`);
  });
});
