// The channel selector and the game action panel following scripted game_state_changed sequences.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockWindow, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite();

const MiB = 1_048_576;
const ready = (version: string) => ({ type: "Ready", data: { version } });
const processing = (dl: number, total: number) => ({
  type: "Patching",
  data: {
    phase: {
      phase: "Processing",
      download: { bytesCurrent: dl, bytesTotal: total, bytesSaved: 0, speed: 8 * MiB },
      assembly: { filesCurrent: 40, filesTotal: 412, bytesCurrent: dl / 2, bytesTotal: total },
    },
  },
});

function config(token?: string): MockConfig {
  const c = signedIn(defaultConfig(), token);
  for (const name of ["patch", "start_game", "open_log_dir", "add_account", "set_active_account"]) {
    c.answers[name] = { value: null };
  }
  return c;
}

async function open(c: MockConfig) {
  const launcher = await suite.open(c);
  await launcher.page.locator(".launcher-view .game-action-panel").waitFor();
  return launcher;
}

const action = (l: Launcher) => l.page.locator(".launcher-game-action").first();
const label = async (l: Launcher, text: string) => {
  await expect.poll(() => action(l).textContent()).toBe(text);
};
const later = (l: Launcher) => l.page.waitForTimeout(1050); // a stone button takes one click per second

describe("game action panel", () => {
  it("install: progress follows the events, then Play and Repair; Play launches with the session token", async () => {
    const c = config();
    c.answers.patch = "hold";
    const l = await open(c);
    await label(l, "Install");
    await action(l).click();
    await l.emit("game_state_changed", processing(100 * MiB, 800 * MiB));
    await label(l, "Cancel");
    await l.emit("game_state_changed", processing(300 * MiB, 800 * MiB));
    await l.page.locator(".progress-bar").waitFor();
    await l.shot("panel-installing");
    await l.setAnswer("get_game_state", { value: ready("1.4.2") });
    await l.emit("game_state_changed", ready("1.4.2"));
    await l.release("patch", { value: null });
    await label(l, "Play");
    expect(await l.page.getByRole("button", { name: "Repair" }).count()).toBe(1);
    await l.shot("panel-ready");
    await l.emit("game_state_changed", processing(1, 2));
    expect(await action(l).textContent()).toBe("Play");
    await later(l); // the Install click may be under a second ago on a fast run
    await action(l).click();
    await expect.poll(async () => (await l.calls("start_game")).map((x) => x.args)).toEqual([
      { slug: "dhv", token: "session-token" },
    ]);
    expect((await l.calls("patch"))[0].args).toEqual({
      slug: "dhv",
      version: "1.4.2",
      chunksUrl: "https://x/c",
      manifestUrl: "https://x/m",
      validate: true,
    });
  });

  it("an installed version is verified once at start; an older one offers Update without a run", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    const l = await open(c);
    await label(l, "Play");
    expect(await l.calls("patch")).toHaveLength(1);
    await l.setAnswer("get_game_state", { value: ready("1.4.0") });
    await l.page.locator(".game-dropdown-head").click();
    await l.page.getByRole("option", { name: "Duskhollow - PTR" }).click();
    await label(l, "Update");
    expect(await l.calls("patch")).toHaveLength(1);
    expect((await l.calls("save_variable")).map((x) => x.args.value)).toContain("dhv_ptr");
  });

  it("a version offered again after an update shows Update, and Play never stops without showing why", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    const l = await open(c);
    await label(l, "Play");
    const offer = async (version: string) => {
      await l.page.evaluate((v) => {
        const versions = [{ slug: "dhv", version: v, manifest_url: "https://x/m", chunks_url: "https://x/c" }];
        (window as unknown as MockWindow).__mock.config.account.game_versions = { value: { status: 200, data: { status: 0, versions } } };
        window.dispatchEvent(new Event("focus"));
      }, version);
    };
    await offer("1.5.0");
    await label(l, "Update");
    await l.setAnswer("get_game_state", { value: ready("1.5.0") });
    await action(l).click();
    await label(l, "Play");
    await offer("1.4.2");
    await label(l, "Update");
    await l.shot("panel-offered-again");
    // The newer version is verified on disk; when the files go away behind the panel's back, Play shows Install.
    await offer("1.5.0");
    await label(l, "Play");
    await l.setAnswer("get_game_state", { value: { type: "NotInstalled" } });
    await later(l);
    await action(l).click();
    await label(l, "Install");
    expect(await l.calls("start_game")).toEqual([]);
    expect((await l.calls("patch")).map((x) => x.args.version)).toEqual(["1.4.2", "1.5.0"]);
  });

  it("Play cannot start a second game before the game-running screen takes over", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    const l = await open(c);
    await label(l, "Play");
    await l.setAnswer("is_game_running", "hold");
    await action(l).click();
    await expect.poll(async () => (await l.calls("start_game")).length).toBe(1);
    await later(l);
    expect([await action(l).textContent(), await action(l).isDisabled()]).toEqual(["Checking...", true]);
    await action(l).click({ force: true });
    await l.page.waitForTimeout(100);
    expect(await l.calls("start_game")).toHaveLength(1);
    await l.setAnswer("is_game_running", { value: true });
    await l.page.evaluate(() => {
      const mock = (window as unknown as MockWindow).__mock;
      while (mock.held.some((h: { name: string }) => h.name === "is_game_running")) mock.release("is_game_running", { value: true });
    });
    await l.page.getByText("Game is running").waitFor();
    expect(await l.calls("start_game")).toHaveLength(1);
  });

  it("a game that fails at once: Play comes back with the exit status and Open Logs, in the view and after its screen", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    c.answers.get_game_exit = { value: { status: "exit status: 4", success: false, early: true } };
    const l = await open(c);
    await label(l, "Play");
    await action(l).click();
    const line = l.page.locator(".game-action-error");
    await expect.poll(() => line.textContent()).toBe("Error: The game closed right away (exit status: 4). Open Logs to see why.Open Logs");
    expect([await action(l).textContent(), await action(l).isDisabled()]).toEqual(["Play", false]);
    await l.shot("panel-game-closed");
    // The line stays above Repair and the Open Logs button does not cover it.
    const [lineBox, repairBox] = [await line.boundingBox(), await l.page.getByRole("button", { name: "Repair" }).boundingBox()];
    expect(lineBox && repairBox && lineBox.y + lineBox.height <= repairBox.y).toBe(true);
    // It wraps left of the news drawer's tab, and Open Logs sits under its right end, where the text ends.
    const toggleBox = await l.page.locator(".news-drawer-toggle").boundingBox();
    const logsBox = await line.getByRole("button", { name: "Open Logs" }).boundingBox();
    expect(lineBox!.x + lineBox!.width).toBeLessThanOrEqual(toggleBox!.x);
    expect(Math.abs(logsBox!.x + logsBox!.width - (lineBox!.x + lineBox!.width))).toBeLessThanOrEqual(1);
    await line.getByRole("button", { name: "Open Logs" }).click();
    await expect.poll(async () => (await l.calls("open_log_dir")).length).toBe(1);

    // The same end noticed by the one-second poll while the game-running screen is up.
    await l.setAnswer("is_game_running", { value: true });
    await l.page.getByText("Game is running").waitFor();
    await l.setAnswer("is_game_running", { value: false });
    await expect.poll(() => line.textContent()).toBe("Error: The game closed right away (exit status: 4). Open Logs to see why.Open Logs");
  });

  it("error with retry and Open Logs", async () => {
    const l = await open(config());
    await label(l, "Install");
    await l.emit("game_state_changed", { type: "Error", data: { message: "Out of disk space on /games", can_retry: false } });
    await label(l, "Retry");
    expect(await l.page.locator(".game-action-error").textContent()).toBe("Error: Out of disk space on /games");
    await l.page.getByRole("button", { name: "Open Logs" }).click();
    await expect.poll(async () => (await l.calls("open_log_dir")).length).toBe(1);
    await l.shot("panel-error");
    await action(l).click();
    await expect.poll(async () => (await l.calls("patch")).length).toBe(1);
  });

  it("Cancel twice: Install shows but stays blocked while the run may still be going", async () => {
    const c = config();
    c.answers.patch = "hold";
    const l = await open(c);
    await label(l, "Install");
    await action(l).click();
    await l.emit("game_state_changed", processing(MiB, 8 * MiB));
    await label(l, "Cancel");
    await later(l);
    await action(l).click();
    await label(l, "Cancelling...");
    expect(await l.calls("cancel_patch")).toHaveLength(1);
    await l.setAnswer("get_game_state", { value: processing(2 * MiB, 8 * MiB) });
    await later(l);
    await action(l).click();
    await label(l, "Install");
    expect(await action(l).isDisabled()).toBe(true);
    await l.emit("game_state_changed", processing(3 * MiB, 8 * MiB));
    expect(await action(l).textContent()).toBe("Install");
    await l.emit("game_state_changed", { type: "NotInstalled" });
    await expect.poll(() => action(l).isDisabled()).toBe(false);
  });

  it("Play renews a token that expires within 15 days and launches with the new one", async () => {
    const exp = Math.floor(Date.now() / 1000) + 10 * 86_400;
    const old = `h.${Buffer.from(JSON.stringify({ exp })).toString("base64url")}.s`;
    const c = config(old);
    c.answers.get_game_state = { value: ready("1.4.2") };
    c.account.exchange = { value: { status: 200, data: { status: 0, token: "renewed-token" } } };
    const l = await open(c);
    await label(l, "Play");
    await action(l).click();
    await expect.poll(async () => (await l.calls("start_game")).map((x) => x.args.token)).toEqual(["renewed-token"]);
    expect((await l.calls("rotate_account_token"))[0].args).toEqual({
      username: "player@duskhollow.test",
      previousToken: old,
      token: "renewed-token",
    });
    const play = (await l.calls("account_http_request")).find((x) => (x.args.request as { operation?: string }).operation === "play");
    expect(play?.args.request).toEqual({ operation: "play", token: old, device_id: "machine-1" });
  });

  it("Play with pending policies shows the policy gate and launches nothing", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    const l = await open(c);
    await label(l, "Play");
    await l.page.evaluate(() => {
      (window as unknown as MockWindow).__mock.config.account.pending_policies = {
        value: {
          status: 200,
          data: { status: 0, policies: [{ type: "tos", label: "Terms", policy_version_id: 3, content_html: "<p>New.</p>" }] },
        },
      };
    });
    await action(l).click();
    await l.page.getByRole("dialog", { name: "Terms" }).waitFor();
    await label(l, "Play");
    expect(await l.calls("start_game")).toEqual([]);
  });
});

describe("a failed launch check after the service recovers", () => {
  it("the alert's successful Retry also clears the panel's Retry and error line", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    c.account.play = { error: { kind: "unavailable", message: "x" } };
    const l = await open(c);
    await label(l, "Play");
    await action(l).click();
    const alert = l.page.locator(".launcher-connection-alert");
    await alert.waitFor();
    await label(l, "Retry");
    expect(await l.page.locator(".game-action-error").textContent()).toContain("Unable to connect");

    await later(l);
    await alert.getByRole("button", { name: "Retry" }).click();
    await alert.waitFor({ state: "detached" });
    await label(l, "Play");
    expect(await l.page.locator(".game-action-error").count()).toBe(0);
    expect(await l.calls("start_game")).toEqual([]);
  });
});

describe("the progress bar's first frames", () => {
  const BAR_PIECE = /\/(Bar|BarFrame|BarProgressAnimate|BarTextureAnimate|Shine|BarEndGlow)\.png$/;

  it("the main view waits for the bar's images, and a known state shows its fill at once", async () => {
    const c = config();
    c.answers.get_game_state = { value: ready("1.4.2") };
    c.answers.patch = "hold"; // the start-up verification's run
    const l = await suite.open(c, async (page) => {
      await page.addInitScript((pattern) => {
        // When the main view first appears, count the bar's images that have already arrived.
        new MutationObserver((_, observer) => {
          if (!document.querySelector('.app-surface[data-screen="LauncherView"]')) return;
          observer.disconnect();
          const names = performance.getEntriesByType("resource").map((e) => e.name);
          const arrived = names.filter((n) => new RegExp(pattern).test(n)).length;
          (window as unknown as { __barImages: number }).__barImages = arrived;
        }).observe(document, { subtree: true, childList: true, attributes: true });
      }, BAR_PIECE.source);
    });
    await label(l, "Checking...");
    expect(await l.page.evaluate(() => (window as unknown as { __barImages: number }).__barImages)).toBe(6);

    const validating = { status: "ValidatingFiles", files_checked: 0, files_total: 10 };
    const scanning = { type: "Patching", data: { phase: { phase: "Scanning", progress: validating } } };
    await l.emit("game_state_changed", scanning);
    await l.page.locator(".progress-bar").waitFor();
    const noDownload = {
      type: "Patching",
      data: {
        phase: {
          phase: "Processing",
          download: { bytesCurrent: 0, bytesTotal: 0, bytesSaved: 0, speed: 0 },
          assembly: { filesCurrent: 0, filesTotal: 10, bytesCurrent: 0, bytesTotal: 100 },
        },
      },
    };
    // Two frames after the state arrives the fill and its end glow already stand at 50 %.
    const drawn = await l.page.evaluate(async (state) => {
      (window as unknown as MockWindow).__DHV_IPC__.__emit("game_state_changed", state);
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      while (document.querySelector(".progress-bar")?.getAttribute("data-percent") !== "50") await frame();
      await frame();
      await frame();
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return [style(".progress-bar-fill").width, style(".progress-bar-glow").left];
    }, noDownload);
    expect(drawn).toEqual(["300px", "270px"]);
  });
});
