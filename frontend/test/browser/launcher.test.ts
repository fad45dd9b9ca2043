// The start-up screens, the main view, the game-running screen and self-update in the built page.
import { describe, expect, it } from "vitest";
import { type MockWindow, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const MiB = 1_048_576;
const suite = browserSuite();

const processing = (dl: number, total: number, files: number) => ({
  type: "Patching",
  data: {
    phase: {
      phase: "Processing",
      download: { bytesCurrent: dl, bytesTotal: total, bytesSaved: 0, speed: 6.4 * MiB },
      assembly: { filesCurrent: files, filesTotal: 412, bytesCurrent: dl / 2, bytesTotal: total },
    },
  },
});

describe("start-up screens", () => {
  it("shows loading, then the sign-in card; no context menu; no script is refused", async () => {
    const config = defaultConfig();
    config.answers.load_accounts = "hold";
    const l = await suite.open(config);
    await l.page.locator(".loading-screen").waitFor();
    expect(await l.page.getByRole("img", { name: "Loading" }).count()).toBe(1);
    await l.shot("loading");
    await l.release("load_accounts", { value: [] });
    await l.page.locator(".login-paper-card").waitFor();
    expect(await l.screen()).toBe("LoginScreen");
    expect(await l.calls("account_http_request")).toEqual([]);
    const prevented = await l.page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector(".login-paper-card")!.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);
    expect(l.consoleErrors.filter((e) => /Content Security Policy|Refused/.test(e))).toEqual([]);
  });

  it("connection error with retry; two quick presses retry once", async () => {
    const config = defaultConfig();
    config.answers.load_accounts = { error: "database is locked" };
    const l = await suite.open(config);
    const card = l.page.locator(".connection-error-screen");
    await card.waitFor();
    await expect(card.getByRole("alert").textContent()).resolves.toBe("Unable to load saved accounts. Please try again.");
    await expect(card.textContent()).resolves.toContain("Your saved login is still available.");
    await l.shot("connection-error");
    await l.setAnswer("load_accounts", "hold");
    const retry = card.getByRole("button", { name: "Retry" });
    await retry.dblclick();
    await card.getByRole("button", { name: "Retrying..." }).waitFor();
    expect(await card.getAttribute("aria-busy")).toBeNull();
    expect(await l.page.locator(".login-paper-card").getAttribute("aria-busy")).toBe("true");
    await l.release("load_accounts", { value: [] });
    await l.page.locator(".login-screen:not(.connection-error-screen)").waitFor();
    expect(await l.calls("load_accounts")).toHaveLength(2);
  });

  it("account service unreachable with a saved account: connection error, then retry succeeds", async () => {
    const config = signedIn(defaultConfig());
    config.account.me = { error: { kind: "unavailable", message: "x" } };
    const l = await suite.open(config);
    await l.page.locator(".connection-error-screen").waitFor();
    expect(await l.page.getByRole("alert").textContent()).toBe(
      "Unable to connect to the account service. Check your connection and try again.",
    );
    await l.page.evaluate(() => {
      (window as unknown as MockWindow).__mock.config.account.me = { value: { status: 200, data: { status: 0 } } };
    });
    await l.page.getByRole("button", { name: "Retry" }).click();
    await l.page.locator(".launcher-view").waitFor();
    await expect.poll(async () => (await l.calls("account_http_request")).some((c) => (c.args.request as { operation?: string }).operation === "game_versions")).toBe(true);
  });
});

describe("main view", () => {
  it("follows the game state with the running progress bar and its time left", async () => {
    const l = await suite.open(signedIn(defaultConfig()));
    await l.page.locator(".launcher-view").waitFor();
    await l.page.locator(".game-dropdown-label", { hasText: "Duskhollow" }).waitFor();
    expect(await l.calls("save_variable")).toContainEqual({
      name: "save_variable",
      args: { variable: "current_game", value: "dhv" },
    });
    await l.emit("game_state_changed", processing(0, 840 * MiB, 0));
    await l.page.waitForTimeout(250);
    await l.emit("game_state_changed", processing(212 * MiB, 840 * MiB, 96));
    const bar = l.page.locator(".game-action-panel .progress-bar");
    await bar.waitFor();
    expect(await bar.locator(".progress-bar-line1").textContent()).toBe("Downloading: 212.0 MB / 840.0 MB (6.4 MB/s)");
    // No time left before about two seconds of samples: the first moments of a run say little about its pace.
    expect(await bar.locator(".progress-bar-line2").textContent()).toBe("Assembling: 96 / 412 files");
    expect(Number(await bar.getAttribute("data-percent"))).toBeCloseTo(18.9, 1);
    await l.page.waitForTimeout(2000);
    await l.emit("game_state_changed", processing(424 * MiB, 840 * MiB, 200));
    await expect
      .poll(() => bar.locator(".progress-bar-line2").textContent())
      .toMatch(/^Assembling: 200 \/ 412 files \(\d+ seconds? remaining\)$/);
    await l.page.waitForTimeout(250);
    await l.shot("main-view-progress");
    await l.page.getByRole("button", { name: "Cancel" }).click();
    await l.page.getByRole("button", { name: "Cancelling..." }).waitFor();
    expect(await l.calls("cancel_patch")).toHaveLength(1);
  });

  it("an expired token opens re-authentication for the active account", async () => {
    const payload = Buffer.from(JSON.stringify({ exp: 1000 })).toString("base64url");
    const l = await suite.open(signedIn(defaultConfig(), `h.${payload}.s`));
    const view = l.page.locator(".launcher-view");
    await view.waitFor();
    await expect.poll(() => view.getAttribute("data-account-dialog")).toBe("player@duskhollow.test");
  });

  it("shows the connection alert when the game list cannot be loaded", async () => {
    const config = signedIn(defaultConfig());
    config.account.game_versions = { value: { status: 502, data: null } };
    const l = await suite.open(config);
    const alert = l.page.locator(".launcher-connection-alert");
    await alert.waitFor();
    expect(await alert.textContent()).toContain("Unable to connect to the account service.");
    await l.shot("main-view-connection-alert");
  });
});

describe("game running and self-update", () => {
  it("game running screen while the poll answers true", async () => {
    const config = signedIn(defaultConfig());
    config.answers.is_game_running = { value: true };
    const l = await suite.open(config);
    await l.page.getByText("Game is running").waitFor();
    await l.shot("game-running");
    await l.setAnswer("is_game_running", { value: false });
    await l.page.locator(".launcher-view").waitFor();
  });

  it("update overlay covers the running game, shows progress, quits, and gives way to one line when the update fails", async () => {
    const config = signedIn(defaultConfig());
    config.answers.is_game_running = { value: true };
    const l = await suite.open(config);
    await l.page.getByText("Game is running").waitFor();
    await l.emit("update_state", { status: "Available", version: "0.28.0" });
    const overlay = l.page.locator(".launcher-update-overlay");
    await overlay.waitFor();
    expect(await overlay.locator(".launcher-update-status").textContent()).toBe("Update 0.28.0 available");
    await l.page.waitForTimeout(200);
    await l.emit("update_state", { status: "Downloading", progress: { downloaded: 5 * MiB, total: 12 * MiB } });
    await l.page.waitForTimeout(50);
    await l.emit("update_state", { status: "Downloading", progress: { downloaded: 6 * MiB, total: 12 * MiB } });
    await l.page.waitForTimeout(200);
    await l.emit("update_state", { status: "Downloading", progress: { downloaded: 7.5 * MiB, total: 12 * MiB } });
    expect(await overlay.locator(".launcher-update-status").textContent()).toBe("Downloading update...");
    expect(await overlay.locator(".progress-bar-line1").textContent()).toMatch(/^7\.5 MB \/ 12\.0 MB \(\d+\.\d MB\/s\)$/);
    expect(await overlay.locator(".progress-bar").getAttribute("data-percent")).toBe("62.5");
    await l.shot("update-overlay");
    await l.emit("update_state", { status: "Downloading", progress: { downloaded: 100, total: null } });
    expect(await overlay.locator(".progress-bar-line1").textContent()).toMatch(/\/ \?/);
    await l.page.getByRole("button", { name: "Quit" }).click();
    await expect.poll(() => l.calls("plugin:process|exit")).toEqual([{ name: "plugin:process|exit", args: { code: 0 } }]);
    // A failed update keeps the running launcher: the player goes on, told why, until the next check.
    await l.emit("update_state", { status: "Error", message: "Failed to install update: Read-only file system (os error 30)" });
    await l.page.getByText("Game is running").waitFor();
    expect(await overlay.count()).toBe(0);
    expect(await l.page.locator(".launcher-update-failed").textContent()).toBe(
      "The launcher update could not be installed: Failed to install update: Read-only file system (os error 30)",
    );
    await l.emit("update_state", { status: "Checking" });
    await expect.poll(() => l.page.locator(".launcher-update-failed").count()).toBe(0);
  });
});

describe("surface and log", () => {
  it.each([
    [{ width: 1200, height: 800 }, 1, 115],
    [{ width: 485, height: 350 }, 0.5, 0],
  ])("scales into a %o window", async (viewport, scale, left) => {
    const l = await suite.open(defaultConfig(), undefined, viewport);
    const surface = l.page.locator(".app-surface");
    await l.page.locator(".login-paper-card").waitFor();
    const box = await surface.boundingBox();
    expect(box!.x).toBeCloseTo(left, 0);
    expect(box!.width).toBeCloseTo(970 * scale, 0);
  });

  it("forwards console lines to the log with secrets redacted", async () => {
    const l = await suite.open(defaultConfig());
    await l.page.locator(".login-paper-card").waitFor();
    await l.page.evaluate(() => console.warn("request", { operation: "login", password: "hunter2", token: "T0K" }));
    const logs = await l.calls("plugin:log|log");
    const line = logs.find((c) => String(c.args.message).startsWith("request"));
    expect(line?.args.level).toBe(4);
    expect(line?.args.message).toBe('request {"operation":"login","password":"[redacted]","token":"[redacted]"}');
    expect(logs.some((c) => String(c.args.message).includes("hunter2"))).toBe(false);
  });
});
