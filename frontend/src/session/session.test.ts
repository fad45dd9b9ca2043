// The root's account checks, token renewal, launch validation and timers, against a scripted shell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LauncherController, type RootEnvironment } from "../root/controller";
import { chooseScreen } from "../root/screenChoice";
import { type FakeShell, installFakeShell } from "../testing/fakeShell";
import { needsTokenRenewal, readTokenExpiry } from "./tokenExpiry";

const DAY = 86_400_000;
const NOW = Date.UTC(2030, 0, 1);

function jwt(claims: object): string {
  const b64 = Buffer.from(JSON.stringify(claims)).toString("base64url");
  return `hdr.${b64}.sig`;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const env: RootEnvironment = {
  innerWidth: 970,
  innerHeight: 700,
  addEventListener: () => undefined,
  removeEventListener: () => undefined,
};

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
};

function baseAnswers(accounts: { username: string; token: string }[], active: string | null) {
  return {
    load_database: { remember: true, username: "", token: "", current_game: "dhv" },
    load_accounts: accounts,
    get_active_account: accounts.find((a) => a.username === active) ?? null,
    get_streamer_mode: false,
    load_aliases: [],
    check_for_updates: null,
    is_game_running: false,
    save_variable: null,
    get_machine_id: "",
  } as Record<string, unknown>;
}

function accountOps(shell: FakeShell) {
  return shell.calls.filter((c) => c.name === "account_http_request").map((c) => (c.args.request as { operation: string; token?: string }));
}

let controller: LauncherController;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});
afterEach(() => {
  controller?.stop();
  installFakeShell.reset();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("token expiry", () => {
  it("reads exp from the payload, tolerating url-safe base64 without padding", () => {
    expect(readTokenExpiry(jwt({ exp: 1700000000, n: "??>>" }))).toBe(1700000000000);
    for (const bad of ["", "abc", "a..c", "a.!!!.c", jwt({ exp: "1" }), jwt({})]) expect(readTokenExpiry(bad)).toBeNull();
  });
  it("renews within 15 days only when the expiry is readable", () => {
    expect(needsTokenRenewal(jwt({ exp: (NOW + 10 * DAY) / 1000 }), NOW)).toBe(true);
    expect(needsTokenRenewal(jwt({ exp: (NOW + 20 * DAY) / 1000 }), NOW)).toBe(false);
    expect(needsTokenRenewal("opaque", NOW)).toBe(false);
  });
});

describe("start-up and validation", () => {
  it("no stored account: sign-in screen, no account-service call", async () => {
    const shell = installFakeShell(baseAnswers([], null));
    controller = new LauncherController();
    controller.start(env);
    await settle();
    expect(chooseScreen(controller.store.get())).toBe("LoginScreen");
    expect(accountOps(shell)).toEqual([]);
  });

  it("active account with empty token is invalidated without a call, others still checked", async () => {
    const shell = installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "" }, { username: "b@x", token: "tb" }], "a@x"),
      account_http_request: () => ({ status: 200, data: { username: "b@x" } }),
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const s = controller.store.get();
    expect(chooseScreen(s)).toBe("LoginScreen");
    expect(s.username).toBe("a@x");
    expect(s.invalidatedAccounts.has("a@x")).toBe(true);
    expect(accountOps(shell)).toEqual([{ operation: "me", token: "tb" }]);
  });

  it("load failure shows the connection error; retry runs the whole load again", async () => {
    const answers = baseAnswers([], null);
    const shell = installFakeShell({ ...answers, load_accounts: () => Promise.reject("db locked") });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    expect(chooseScreen(controller.store.get())).toBe("ConnectionErrorScreen");
    expect(controller.store.get().connectionError).toBe("Unable to load saved accounts. Please try again.");
    shell.answers.load_accounts = [];
    void controller.onRetryConnection();
    void controller.onRetryConnection();
    await settle();
    expect(shell.calls.filter((c) => c.name === "load_accounts")).toHaveLength(2);
    expect(chooseScreen(controller.store.get())).toBe("LoginScreen");
  });

  it("refused token renewed by exchange: rotation stored, then one more validation of the new token", async () => {
    const shell = installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "old" }], "a@x"),
      rotate_account_token: true,
      account_http_request: ({ request }: { request: { operation: string; token: string } }) => {
        if (request.operation === "me") return request.token === "old" ? { status: 401, data: {} } : { status: 200, data: { username: "a@x" } };
        if (request.operation === "exchange") return { status: 200, data: { status: 0, token: "new" } };
        if (request.operation === "game_versions") return { status: 200, data: { versions: [] } };
        return { status: 200, data: { status: 0, policies: [] } };
      },
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const s = controller.store.get();
    expect(s.sessionToken).toBe("new");
    expect(s.accounts[0].token).toBe("new");
    expect(shell.calls.find((c) => c.name === "rotate_account_token")?.args).toEqual({
      username: "a@x",
      previousToken: "old",
      token: "new",
    });
    expect(accountOps(shell).filter((r) => r.operation === "me").map((r) => r.token)).toEqual(["old", "new"]);
    expect(chooseScreen(s)).toBe("LauncherView");
  });

  it("rotation answered false: new token dropped, still signed out", async () => {
    installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "old" }], "a@x"),
      rotate_account_token: false,
      account_http_request: ({ request }: { request: { operation: string } }) =>
        request.operation === "me" ? { status: 401, data: {} } : { status: 200, data: { status: 0, token: "new" } },
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const s = controller.store.get();
    expect(s.sessionToken).toBe("");
    expect(s.activeAccount?.token).toBe("old");
  });

  it("unreachable service: connection error, flags untouched", async () => {
    installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "t" }], "a@x"),
      account_http_request: () => Promise.reject({ kind: "unavailable", message: "" }),
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const s = controller.store.get();
    expect(chooseScreen(s)).toBe("ConnectionErrorScreen");
    expect(s.invalidatedAccounts.size).toBe(0);
  });

  it("a late result for a previous account is dropped", async () => {
    const late = deferred<unknown>();
    let lateUsed = 0;
    installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "ta" }, { username: "b@x", token: "tb" }], "a@x"),
      account_http_request: ({ request }: { request: { operation: string; token: string } }) =>
        request.token === "ta" && !lateUsed++ ? late.promise : { status: 200, data: { status: 0 } },
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    controller.activateAccount({ username: "b@x", token: "tb", rememberMe: true });
    await settle();
    late.resolve({ status: 401, data: {} });
    await settle();
    const s = controller.store.get();
    expect(s.activeAccount?.username).toBe("b@x");
    expect(s.sessionToken).toBe("tb");
    expect(s.invalidatedAccounts.has("a@x")).toBe(false);
  });
});

describe("launch validation", () => {
  it("renews a token expiring within 15 days and asks again for an empty machine id", async () => {
    const soon = jwt({ exp: (NOW + 10 * DAY) / 1000 });
    const fresh = jwt({ exp: (NOW + 30 * DAY) / 1000 });
    const shell = installFakeShell({
      ...baseAnswers([{ username: "a@x", token: soon }], "a@x"),
      rotate_account_token: true,
      account_http_request: ({ request }: { request: { operation: string } }) => {
        if (request.operation === "exchange") return { status: 200, data: { status: 0, token: fresh } };
        if (request.operation === "pending_policies") return Promise.reject("offline");
        if (request.operation === "game_versions") return { status: 200, data: { versions: [] } };
        return { status: 200, data: { status: 0 } };
      },
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const result = await controller.validateSessionForLaunch();
    expect(result).toEqual({ status: "valid", token: fresh });
    expect(controller.store.get().sessionToken).toBe(fresh);
    const play = accountOps(shell).find((r) => r.operation === "play");
    expect(play).toEqual({ operation: "play", token: soon });
    await controller.validateSessionForLaunch();
    expect(shell.calls.filter((c) => c.name === "get_machine_id")).toHaveLength(2);
  });

  it("pending policies answer policy_acceptance_required", async () => {
    const policy = { type: "tos", label: "Terms", policy_version_id: 1, content_html: "<p>x</p>" };
    installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "t" }], "a@x"),
      get_machine_id: " m1 ",
      account_http_request: ({ request }: { request: { operation: string } }) =>
        request.operation === "pending_policies"
          ? { status: 200, data: { status: 0, policies: [policy] } }
          : { status: 200, data: { status: 0, versions: [] } },
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    expect(await controller.validateSessionForLaunch()).toEqual({ status: "policy_acceptance_required" });
    expect(controller.store.get().policies).toEqual([policy]);
  });
});

describe("timers", () => {
  it("game stop triggers one update check at once; none while running", async () => {
    const shell = installFakeShell(baseAnswers([], null));
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const checks = () => shell.calls.filter((c) => c.name === "check_for_updates").length;
    expect(checks()).toBe(1);
    shell.answers.is_game_running = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(controller.store.get().gameRunning).toBe(true);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(checks()).toBe(1);
    shell.answers.is_game_running = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(299_000);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(checks()).toBe(3);
  });

  const FAILED = { status: "exit status: 4", success: false, early: true };
  it.each([
    ["under its screen, failed at once: recorded for the returning panel", false, FAILED, true],
    ["under its screen, ended well at once: nothing to record", false, { status: "exit status: 0", success: true, early: true }, false],
    ["under its screen, ran past its first seconds: nothing to record", false, { status: "signal: 9 (SIGKILL)", success: false, early: false }, false],
    ["right after its launch, failed at once: recorded for the panel that launched it", true, FAILED, true],
    ["right after its launch, with no recorded end: nothing to record", true, null, false],
  ])("a game that ends %s", async (_name, atLaunch, exit, recorded) => {
    const shell = installFakeShell({ ...baseAnswers([], null), get_game_exit: exit });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    if (atLaunch) {
      expect(await controller.confirmGameRunning()).toBe(false);
    } else {
      shell.answers.is_game_running = true;
      await vi.advanceTimersByTimeAsync(1000);
      expect(controller.store.get().gameRunning).toBe(true);
      shell.answers.is_game_running = false;
      await vi.advanceTimersByTimeAsync(1000);
    }
    const record = recorded ? exit : null;
    expect(controller.store.get()).toMatchObject({ gameRunning: false, gameClosed: record });
    // Later polls keep the record; the next game that runs, or another channel, ends it.
    await vi.advanceTimersByTimeAsync(3000);
    expect(controller.store.get().gameClosed).toEqual(record);
    controller.setCurrentGame("dhv_ptr");
    expect(controller.store.get().gameClosed).toBeNull();
  });

  it("a game's record stays with its channel until a game runs again", async () => {
    const shell = installFakeShell({ ...baseAnswers([], null), get_game_exit: FAILED });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    await controller.confirmGameRunning();
    const first = controller.store.get().gameClosed;
    expect(first).toEqual(FAILED);
    // Each end is a record of its own, even with the same status, so a panel shows every one.
    await controller.confirmGameRunning();
    expect(controller.store.get().gameClosed).toEqual(FAILED);
    expect(controller.store.get().gameClosed).not.toBe(first);
    shell.answers.is_game_running = true;
    await controller.confirmGameRunning();
    expect(controller.store.get()).toMatchObject({ gameRunning: true, gameClosed: null });
  });

  it("a launch's end is recorded also when a later poll has answered first", async () => {
    const shell = installFakeShell({ ...baseAnswers([], null), get_game_exit: FAILED });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const launchAnswer = deferred<boolean>();
    shell.answers.is_game_running = () => launchAnswer.promise;
    const confirmed = controller.confirmGameRunning();
    shell.answers.is_game_running = false;
    await vi.advanceTimersByTimeAsync(1000);
    launchAnswer.resolve(false);
    expect(await confirmed).toBe(false);
    expect(controller.store.get().gameClosed).toEqual(FAILED);
  });

  it("checks every 15 s while confirmation is pending, then every 60 s", async () => {
    let confirmed = false;
    const shell = installFakeShell({
      ...baseAnswers([{ username: "a@x", token: "t" }], "a@x"),
      account_http_request: ({ request }: { request: { operation: string } }) => {
        if (request.operation === "me") return { status: 200, data: confirmed ? { status: 0 } : { status: 5 } };
        return { status: 200, data: { status: 0, versions: [], policies: [] } };
      },
    });
    controller = new LauncherController();
    controller.start(env);
    await settle();
    const mes = () => accountOps(shell).filter((r) => r.operation === "me").length;
    expect(controller.store.get().confirmationAccounts.has("a@x")).toBe(true);
    expect(mes()).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(mes()).toBe(2);
    confirmed = true;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(mes()).toBe(3);
    expect(controller.store.get().confirmationAccounts.size).toBe(0);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(mes()).toBe(3);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(mes()).toBe(4);
  });
});
