// One loopback server and one browser per test file; each test opens a fresh launcher page and it is closed after.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { type Launcher, type MockConfig, openLauncher, serveDist, startBrowser } from "./harness";

/** `browserOptions` adds context options (locale, time zone, permissions); `prepare` runs before the page loads. */
export function browserSuite(browserOptions: Record<string, unknown> = {}): {
  open(config: MockConfig, prepare?: (page: Page) => Promise<void>): Promise<Launcher>;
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
    async open(config, prepare) {
      await launcher?.close();
      launcher = await openLauncher(browser, server.url, config, undefined, prepare);
      return launcher;
    },
  };
}
