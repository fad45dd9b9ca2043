// One loopback server and one browser per test file; each test opens a fresh launcher page and it is closed after.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { type Launcher, type MockConfig, openLauncher, serveDist, startBrowser } from "./harness";

/**
 * `browserOptions` adds context options (locale, time zone, permissions); `prepare` runs before the page loads;
 * `viewport` sizes the page (the launcher's own 970 x 700 when left out).
 */
export function browserSuite(browserOptions: Record<string, unknown> = {}): {
  open(
    config: MockConfig,
    prepare?: (page: Page) => Promise<unknown>,
    viewport?: { width: number; height: number },
  ): Promise<Launcher>;
} {
  let server: Awaited<ReturnType<typeof serveDist>>;
  let browser: BrowserContext;
  let launcher: Launcher | null = null;
  beforeAll(async () => {
    server = await serveDist();
    browser = await startBrowser(browserOptions);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    await launcher?.close();
    launcher = null;
  });
  return {
    async open(config, prepare, viewport) {
      await launcher?.close();
      launcher = await openLauncher(browser, server.url, config, viewport, prepare);
      return launcher;
    },
  };
}
