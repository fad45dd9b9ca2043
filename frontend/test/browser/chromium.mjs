// Debian's chromium, started the same way by the image script and the browser tests: headless, offline, with a
// fresh profile each time. Playwright never downloads a browser of its own here.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM_PATH = process.env.DHV_CHROMIUM ?? "/usr/bin/chromium";

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function freshProfileDir() {
  return mkdtempSync(join(tmpdir(), "dhv-chromium-"));
}

/** A browser context of Debian's chromium on a fresh profile; close it to end the browser. */
export async function launchChromium(chromium, options = {}) {
  return chromium.launchPersistentContext(freshProfileDir(), {
    executablePath: CHROMIUM_PATH,
    args: CHROMIUM_ARGS,
    headless: true,
    ...options,
  });
}
