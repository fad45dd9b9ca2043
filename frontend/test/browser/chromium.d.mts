export const CHROMIUM_PATH: string;
export const CHROMIUM_ARGS: string[];
export function freshProfileDir(): string;
import type { BrowserContext, BrowserType } from "playwright-core";
export function launchChromium(chromium: BrowserType, options?: Record<string, unknown>): Promise<BrowserContext>;
