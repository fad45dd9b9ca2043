// Serves the built page on the loopback interface and opens it in Debian's chromium with a scripted stand-in for
// the shell's bridge. Command answers come from a table that a test can change at any time; an answer can also be
// held back and released later, so replies can be made to arrive out of order.
import { createReadStream, existsSync, mkdirSync, statSync } from "node:fs";
import { type Server, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type BrowserContext, type Page, chromium } from "playwright-core";
import type { ShellOrigins } from "../../src/ipc";
import { SHELL_ORIGINS } from "../../src/testing/fakeShell";
import { launchChromium } from "./chromium.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const DIST = resolve(HERE, "..", "..", "dist");
export const OUTPUT = resolve(HERE, "..", "..", "test-output");

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

export function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as AddressInfo;
      ok({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(() => done())) });
    }),
  );
}

/** An answer: a value, `{ error }` to fail the command, or `"hold"` to keep it until `release`. */
export type MockAnswer = { value: unknown } | { error: unknown } | "hold";

export interface MockConfig {
  answers: Record<string, MockAnswer>;
  /** Answers of account_http_request by operation (the command's answer is the AccountResponse). */
  account: Record<string, MockAnswer>;
  /** Answers of fetch_rss by the path of the fetched address ("/api/launcher/status"). */
  fetch: Record<string, MockAnswer>;
  /** The outside origins handed over with the bridge. */
  origins: ShellOrigins;
}

/** The page's window as the tests reach into it: the scripted bridge and its record of calls. */
export type MockWindow = Window & {
  __mock: {
    config: MockConfig;
    calls: { name: string; args: Record<string, unknown> }[];
    held: { name: string; op?: string }[];
    release(name: string, answer: { value?: unknown; error?: unknown }, op?: string): void;
  };
  __DHV_IPC__: { __emit(name: string, payload: unknown): void };
  __pwned?: unknown;
  __shownAt?: number;
};

// Runs in the page before any of its scripts.
function installMock(config: MockConfig) {
  type Held = { name: string; op?: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const mock = {
    config,
    calls: [] as { name: string; args: Record<string, unknown> }[],
    held: [] as Held[],
    release(name: string, answer: { value?: unknown; error?: unknown }, op?: string) {
      const i = mock.held.findIndex((h) => h.name === name && (op === undefined || h.op === op));
      if (i < 0) throw new Error(`nothing held for ${name} ${op ?? ""}`);
      const [h] = mock.held.splice(i, 1);
      if ("error" in answer) h.reject(answer.error);
      else h.resolve(answer.value);
    },
  };
  (window as unknown as { __mock: typeof mock }).__mock = mock;
  (window as unknown as { __DHV_IPC__: unknown }).__DHV_IPC__ = {
    origins: config.origins,
    invoke(name: string, args: Record<string, unknown> = {}) {
      mock.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const op =
        name === "account_http_request"
          ? (args.request as { operation: string }).operation
          : name === "fetch_rss"
            ? new URL(String(args.url)).pathname
            : undefined;
      const table =
        name === "fetch_rss" ? mock.config.fetch : name === "account_http_request" ? mock.config.account : null;
      const answer = table && op !== undefined ? table[op] : mock.config.answers[name];
      if (answer === undefined) return Promise.reject(`mock has no answer for ${name} ${op ?? ""}`);
      if (answer === "hold") return new Promise((resolve, reject) => mock.held.push({ name, op, resolve, reject }));
      if ("error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
    },
    listen(name: string, handler: (p: unknown) => void) {
      const set = listeners.get(name) ?? new Set();
      set.add(handler);
      listeners.set(name, set);
      return Promise.resolve(() => set.delete(handler));
    },
    __emit(name: string, payload: unknown) {
      for (const h of listeners.get(name) ?? []) h(payload);
    },
  };
}

export function defaultConfig(): MockConfig {
  return {
    answers: {
      load_database: { value: { remember: true, username: "", token: "", current_game: "dhv" } },
      load_accounts: { value: [] },
      get_active_account: { value: null },
      get_streamer_mode: { value: false },
      load_aliases: { value: [] },
      check_for_updates: { value: null },
      is_game_running: { value: false },
      save_variable: { value: null },
      get_machine_id: { value: "machine-1" },
      get_game_state: { value: { type: "NotInstalled" } },
      rotate_account_token: { value: true },
      cancel_patch: { value: null },
      "plugin:log|log": { value: null },
      "plugin:process|exit": { value: null },
      "plugin:opener|open_url": { value: null },
    },
    account: {
      me: { value: { status: 200, data: { status: 0, username: "player@duskhollow.test" } } },
      play: { value: { status: 200, data: { status: 0 } } },
      pending_policies: { value: { status: 200, data: { status: 0, policies: [] } } },
      game_versions: {
        value: {
          status: 200,
          data: {
            status: 0,
            versions: [
              { slug: "dhv", version: "1.4.2", manifest_url: "https://x/m", chunks_url: "https://x/c" },
              { slug: "dhv_ptr", version: "1.5.0", manifest_url: "https://x/m2", chunks_url: "https://x/c2" },
            ],
          },
        },
      },
    },
    fetch: {
      "/api/launcher/status": { value: JSON.stringify({ status: 0, maintenance_notices: [] }) },
      "/updates": { value: '<?xml version="1.0"?><rss version="2.0"><channel></channel></rss>' },
      "/api/launcher/patch_notes": { value: JSON.stringify({ patch_notes: [] }) },
    },
    origins: { ...SHELL_ORIGINS },
  };
}

export function signedIn(config: MockConfig, token = "session-token"): MockConfig {
  const account = { username: "player@duskhollow.test", token };
  config.answers.load_accounts = { value: [account] };
  config.answers.get_active_account = { value: account };
  return config;
}

export interface Launcher {
  page: Page;
  context: BrowserContext;
  consoleErrors: string[];
  calls(name?: string): Promise<{ name: string; args: Record<string, unknown> }[]>;
  emit(name: string, payload: unknown): Promise<void>;
  release(name: string, answer: { value?: unknown; error?: unknown }, op?: string): Promise<void>;
  setAnswer(name: string, answer: MockAnswer): Promise<void>;
  screen(): Promise<string | null>;
  shot(name: string): Promise<void>;
  close(): Promise<void>;
}

/** One browser for a test file; each launcher is a fresh page in it. Extra options set locale, time zone, etc. */
export function startBrowser(options: Record<string, unknown> = {}): Promise<BrowserContext> {
  return launchChromium(chromium, { viewport: { width: 970, height: 700 }, deviceScaleFactor: 1, ...options });
}

export async function openLauncher(
  context: BrowserContext,
  url: string,
  config: MockConfig,
  viewport = { width: 970, height: 700 },
  /** Runs on the fresh page before the launcher loads (a fixed clock, say). */
  prepare?: (page: Page) => Promise<unknown>,
): Promise<Launcher> {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  await prepare?.(page);
  const consoleErrors: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  await page.addInitScript(installMock, config);
  await page.goto(url);
  mkdirSync(OUTPUT, { recursive: true });
  return {
    page,
    context,
    consoleErrors,
    calls: (name) =>
      page.evaluate(
        (n) => (window as unknown as MockWindow).__mock.calls.filter((c: { name: string }) => n === undefined || c.name === n),
        name,
      ),
    emit: (name, payload) =>
      page.evaluate(([n, p]) => (window as unknown as MockWindow).__DHV_IPC__.__emit(n, p), [name, payload] as const),
    release: (name, answer, op) =>
      page.evaluate(([n, a, o]) => (window as unknown as MockWindow).__mock.release(n, a, o), [name, answer, op] as const),
    setAnswer: (name, answer) =>
      page.evaluate(
        ([n, a]) => {
          (window as unknown as MockWindow).__mock.config.answers[n] = a;
        },
        [name, answer] as const,
      ),
    screen: () => page.locator(".app-surface").getAttribute("data-screen"),
    shot: async (name) => {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(OUTPUT, `${name}.png`) });
    },
    close: () => page.close(),
  };
}
