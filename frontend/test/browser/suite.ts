// One loopback server and one browser per test file; each test opens a fresh launcher page and it is closed after.
import type { BrowserContext } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { type Launcher, type MockConfig, openLauncher, serveDist, startBrowser } from "./harness";

export function browserSuite(): { open(config: MockConfig): Promise<Launcher> } {
  let server: Awaited<ReturnType<typeof serveDist>>;
  let browser: BrowserContext;
  let launcher: Launcher | null = null;
  beforeAll(async () => {
    server = await serveDist();
    browser = await startBrowser();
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
    async open(config) {
      launcher = await openLauncher(browser, server.url, config);
      return launcher;
    },
  };
}
