// The settings dialog against a scripted back end: folders, streamer mode and aliases.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const GAME_PATH = "/home/ana/Games/Duskhollow/dhv";
const suite = browserSuite({ permissions: ["clipboard-read", "clipboard-write"] });

function settingsConfig(): MockConfig {
  const config = signedIn(defaultConfig());
  const second = { username: "second.hand@duskhollow.test", token: "t2" };
  config.answers.load_accounts = { value: [(config.answers.load_accounts as { value: unknown[] }).value[0], second] };
  Object.assign(config.answers, {
    is_client_settings_supported: { value: false },
    is_game_installed: { value: true },
    get_game_folder_path: { value: GAME_PATH },
    get_client_settings_path: { value: null },
    get_log_dir_path: { value: null },
    open_client_files_folder: { value: null },
    open_log_dir: { error: "No file manager found" },
    set_streamer_mode: { value: null },
    set_alias: { value: null },
  });
  return config;
}

async function openSettings(config: MockConfig) {
  const l = await suite.open(config);
  await l.page.locator(".launcher-view").waitFor();
  await l.page.getByRole("button", { name: "Settings" }).click();
  await l.page.getByRole("dialog", { name: "Settings" }).waitFor();
  return l;
}

const folderRow = (l: Launcher, label: string) =>
  l.page
    .locator(".launcher-folder-row")
    .filter({ has: l.page.locator(".launcher-row-label", { hasText: new RegExp(`^${label}$`) }) });

const loggedErrors = async (l: Launcher, prefix: string) =>
  (await l.calls("plugin:log|log")).filter((c) => String(c.args.message).startsWith(prefix)).length;

describe("settings dialog", () => {
  it("copies and opens folders; an unknown log path only blocks copying; closes by Escape and backdrop", async () => {
    const l = await openSettings(settingsConfig());
    const page = l.page;
    const game = folderRow(l, "Game");
    await expect.poll(() => game.locator(".launcher-path-field").getAttribute("title")).toBe(GAME_PATH);
    expect(await game.locator(".launcher-path-lead").textContent()).toBe("/home/ana/Games");
    expect(await game.locator(".launcher-path-tail").textContent()).toBe("/Duskhollow/dhv");
    expect(await page.locator(".launcher-row-label").allTextContents()).toEqual(["Game", "Logs"]);

    const copy = game.getByRole("button", { name: "Copy game path" });
    expect(await copy.getAttribute("title")).toBe("Copy path");
    await copy.click();
    const copied = game.getByRole("button", { name: "Copied!" });
    expect(await copied.textContent()).toBe("✓");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(GAME_PATH);
    await expect.poll(() => game.locator(".launcher-icon-button").first().textContent(), { timeout: 3000 }).toBe("⧉");

    const openGame = game.getByRole("button", { name: "Open game" });
    expect(await openGame.getAttribute("title")).toBe("Open game");
    await openGame.click();
    expect(await l.calls("open_client_files_folder")).toEqual([
      { name: "open_client_files_folder", args: { slug: "dhv" } },
    ]);

    const logs = folderRow(l, "Logs");
    expect(await logs.getByRole("button", { name: "Copy logs path" }).isDisabled()).toBe(true);
    await logs.getByRole("button", { name: "Open logs" }).click();
    await expect.poll(() => loggedErrors(l, "Failed to open logs:")).toBe(1);

    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".settings-card .launcher-modal-title").click();
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.mouse.click(20, 690);
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await l.calls("get_log_dir_path")).toHaveLength(2);
    expect(await l.calls("is_client_settings_supported")).toHaveLength(1);
  });

  it("a chosen game that is not installed, and no game at all, disable the Game row", async () => {
    const config = settingsConfig();
    config.answers.is_game_installed = { value: false };
    config.answers.get_game_folder_path = { error: "Game directory not found" };
    let l = await openSettings(config);
    let game = folderRow(l, "Game");
    await expect
      .poll(() => game.getByRole("button", { name: "Open game" }).getAttribute("title"))
      .toBe("Game is not installed yet");
    expect(await game.getByRole("button", { name: "Open game" }).isDisabled()).toBe(true);
    expect(await game.getByRole("button", { name: "Copy game path" }).isDisabled()).toBe(true);
    expect(await game.locator(".launcher-path-field").getAttribute("class")).toContain("is-disabled");

    const none = settingsConfig();
    none.answers.load_database = { value: { remember: true, username: "", token: "", current_game: "" } };
    none.account.game_versions = "hold";
    l = await openSettings(none);
    game = folderRow(l, "Game");
    expect(await game.getByRole("button", { name: "Open game" }).isDisabled()).toBe(true);
    expect(await game.getByRole("button", { name: "Open game" }).getAttribute("title")).toBeNull();
    expect(await l.calls("is_game_installed")).toEqual([]);
  });

  it("the Streamer Mode switch stays under the pointer while the alias section opens and closes", async () => {
    const l = await openSettings(settingsConfig());
    const page = l.page;
    const toggle = page.getByRole("switch", { name: "Streamer Mode" });
    const card = page.locator(".settings-card");
    const before = await toggle.boundingBox();
    const cardBefore = await card.boundingBox();
    if (before === null || cardBefore === null) throw new Error("the switch is not shown");
    const x = before.x + before.width / 2;
    const y = before.y + before.height / 2;
    for (const [state, rows] of [["true", 2], ["false", 0]] as const) {
      await page.mouse.click(x, y);
      await expect.poll(() => toggle.getAttribute("aria-checked")).toBe(state);
      await expect.poll(() => page.locator(".launcher-alias-row").count()).toBe(rows);
      expect(await toggle.boundingBox()).toEqual(before);
      const cardNow = await card.boundingBox();
      expect([cardNow?.x, cardNow?.y, cardNow?.width]).toEqual([cardBefore.x, cardBefore.y, cardBefore.width]);
      if (rows > 0) expect(cardNow?.height).toBeGreaterThan(cardBefore.height);
    }
  });

  it("switches streamer mode, edits aliases of the saved accounts and logs what fails", async () => {
    const config = settingsConfig();
    config.answers.set_streamer_mode = { error: "database is locked" };
    const l = await openSettings(config);
    const page = l.page;
    const toggle = page.getByRole("switch", { name: "Streamer Mode" });
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await toggle.click();
    await expect.poll(() => loggedErrors(l, "Failed to persist streamer mode:")).toBe(1);
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("false");
    expect(await page.locator(".launcher-alias-row").count()).toBe(0);

    await l.setAnswer("set_streamer_mode", { value: null });
    await toggle.focus();
    await page.keyboard.press("Space");
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");
    expect((await l.calls("set_streamer_mode")).map((c) => c.args)).toEqual([{ enabled: true }, { enabled: true }]);

    const rows = page.locator(".launcher-alias-row");
    expect(await rows.locator(".launcher-account-name-text").allTextContents()).toEqual([
      "p***r@duskhollow.test",
      "s***d@duskhollow.test",
    ]);
    expect(await page.locator(".launcher-alias-header").textContent()).toBe("EmailAlias");
    const first = rows.nth(0).getByPlaceholder("Alias");
    const second = rows.nth(1).getByPlaceholder("Alias");

    await first.fill("  Main  ");
    await first.press("Enter");
    await expect.poll(() => first.inputValue()).toBe("Main");
    expect((await l.calls("set_alias")).map((c) => c.args)).toEqual([
      { username: "player@duskhollow.test", alias: "  Main  " },
    ]);
    await first.fill(" Main ");
    await second.focus();
    expect(await l.calls("set_alias")).toHaveLength(1);

    await second.fill("temp");
    await rows.nth(1).getByRole("button", { name: "Clear alias" }).click();
    expect(await second.inputValue()).toBe("");
    expect(await rows.nth(1).getByRole("button", { name: "Clear alias" }).isDisabled()).toBe(true);
    expect(await rows.nth(1).getByRole("button", { name: "Clear alias" }).getAttribute("title")).toBeNull();
    expect(await l.calls("set_alias")).toHaveLength(1);

    await rows.nth(0).getByRole("button", { name: "[show]" }).click();
    expect(await rows.nth(0).locator(".launcher-account-name-text").textContent()).toBe("player@duskhollow.test");
    await rows.nth(0).getByRole("button", { name: "[hide]" }).click();
    await second.fill("Alt");
    await second.blur();
    await expect.poll(() => l.calls("set_alias")).toHaveLength(2);
    await l.shot("settings-dialog");

    await rows.nth(0).getByRole("button", { name: "Clear alias" }).click();
    await expect
      .poll(async () => (await l.calls("set_alias")).at(-1)?.args)
      .toEqual({
        username: "player@duskhollow.test",
        alias: "",
      });
    await l.setAnswer("set_alias", { error: "database is locked" });
    await first.fill("Oops");
    await first.blur();
    await expect.poll(() => loggedErrors(l, "Failed to save alias for")).toBe(1);
    expect(await first.inputValue()).toBe("Oops");

    await toggle.click();
    await expect.poll(() => rows.count()).toBe(0);
  });
});
