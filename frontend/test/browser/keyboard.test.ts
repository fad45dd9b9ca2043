// The launcher used from the keyboard alone: modal dialogs hold it, every control can be reached in screen order,
// and keyboard focus can be seen.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite();

const ready = { type: "Ready", data: { version: "1.4.2" } };
const policy = (id: number) => ({ type: "tos", label: `Terms ${id}`, policy_version_id: id, content_html: "<p>Short.</p>" });

/** Signed in, the game installed and verified: Play and Repair are live behind any dialog. */
function installed(): MockConfig {
  const c = signedIn(defaultConfig());
  for (const name of ["patch", "start_game", "open_log_dir", "add_account", "set_active_account", "remove_account"]) {
    c.answers[name] = { value: null };
  }
  c.answers.get_game_state = { value: ready };
  return c;
}

async function mainView(c: MockConfig): Promise<Launcher> {
  const l = await suite.open(c);
  await expect.poll(() => l.page.locator(".launcher-game-action").first().textContent()).toBe("Play");
  return l;
}

const focused = (l: Launcher) =>
  l.page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return {
      inDialog: e?.closest(".launcher-modal-backdrop") !== null && e?.closest(".launcher-modal-backdrop") !== undefined,
      text: e?.textContent ?? "",
      id: e?.id ?? "",
      className: typeof e?.className === "string" ? e.className : "",
    };
  });

/** What the player's keys must never reach behind a dialog: a launch, a patch run, a log-out. */
async function actionsBehind(l: Launcher) {
  const ops = (await l.calls("account_http_request")).map((c) => (c.args.request as { operation: string }).operation);
  return {
    start_game: (await l.calls("start_game")).length,
    patch: (await l.calls("patch")).length,
    cancel_patch: (await l.calls("cancel_patch")).length,
    remove_account: (await l.calls("remove_account")).length,
    play: ops.filter((op) => op === "play").length,
    logout: ops.filter((op) => op === "logout").length,
  };
}

const DIALOGS: { name: string; config: () => MockConfig; open: (l: Launcher) => Promise<void>; selector: string }[] = [
  {
    name: "Add Account",
    config: installed,
    open: async (l) => {
      await l.page.click(".launcher-account-button");
      await l.page.getByRole("menuitem", { name: "Add Account..." }).click();
    },
    selector: ".account-dialog-backdrop",
  },
  {
    name: "Settings",
    config: installed,
    open: (l) => l.page.click(".launcher-top-button:not(.launcher-account-button)"),
    selector: ".settings-dialog-backdrop",
  },
  {
    name: "policy gate with two policies",
    config: () => {
      const c = installed();
      c.account.pending_policies = { value: { status: 200, data: { status: 0, policies: [policy(1), policy(2)] } } };
      return c;
    },
    open: async () => undefined,
    selector: ".policy-dialog-backdrop",
  },
];

describe("modal dialogs", () => {
  it.each(DIALOGS)("$name: Tab and Shift+Tab stay inside, Enter past the last control runs nothing behind", async (d) => {
    const l = await mainView(d.config());
    await d.open(l);
    await l.page.locator(d.selector).waitFor();
    expect((await focused(l)).inDialog).toBe(true);
    const before = await actionsBehind(l);
    for (const key of [...Array(14).fill("Tab"), ...Array(6).fill("Shift+Tab")]) {
      await l.page.keyboard.press(key);
      expect((await focused(l)).inDialog, `focus after ${key}`).toBe(true);
    }
    // Behind the dialog nothing takes focus or a click.
    expect(await l.page.locator(".launcher-game-action").first().evaluate((e) => e.closest("[inert]") !== null)).toBe(true);
    for (let i = 0; i < 14; i++) await l.page.keyboard.press("Tab");
    await l.page.keyboard.press("Enter");
    await l.page.waitForTimeout(300);
    expect(await actionsBehind(l)).toEqual(before);
  });

  it("Escape closes a dialog with a close control and gives focus back to what opened it; the policy gate stays", async () => {
    const l = await mainView(installed());
    const inertBefore = await l.page.locator("[inert]").count();
    await l.page.focus(".launcher-top-button:not(.launcher-account-button)");
    await l.page.keyboard.press("Enter");
    await l.page.locator(".settings-dialog-backdrop").waitFor();
    await l.page.keyboard.press("Escape");
    await l.page.locator(".settings-dialog-backdrop").waitFor({ state: "detached" });
    expect((await focused(l)).text).toContain("Settings");

    await l.page.focus(".launcher-account-button");
    await l.page.keyboard.press("Enter");
    await l.page.getByRole("menuitem", { name: "Add Account..." }).focus();
    await l.page.keyboard.press("Enter");
    await l.page.locator(".account-dialog-backdrop").waitFor();
    expect((await focused(l)).id).toBe("input-email");
    await l.page.keyboard.press("Escape");
    await l.page.locator(".account-dialog-backdrop").waitFor({ state: "detached" });
    expect((await focused(l)).className).toContain("launcher-account-button");
    expect(await l.page.locator("[inert]").count()).toBe(inertBefore);

    await l.close();
    const c = installed();
    c.account.pending_policies = { value: { status: 200, data: { status: 0, policies: [policy(1)] } } };
    const gated = await suite.open(c);
    await gated.page.locator(".policy-dialog-backdrop").waitFor();
    // What listens behind the gate (the news drawer listens on the window) never hears its Escape.
    await gated.page.evaluate(() => {
      const w = window as unknown as { escapesBehind: number };
      w.escapesBehind = 0;
      window.addEventListener("keydown", (e) => {
        if (e.key === "Escape") w.escapesBehind++;
      });
    });
    await gated.page.keyboard.press("Escape");
    await gated.page.waitForTimeout(200);
    expect(await gated.page.locator(".policy-dialog-backdrop").count()).toBe(1);
    expect(await gated.page.evaluate(() => (window as unknown as { escapesBehind: number }).escapesBehind)).toBe(0);
  });
});

describe("keyboard", () => {
  it("sign-in forms focus their first empty field; Enter toggles Remember Login", async () => {
    const fresh = await suite.open(defaultConfig());
    await fresh.page.locator("#login-form").waitFor();
    expect((await focused(fresh)).id).toBe("input-email");
    await fresh.close();

    // A stored account that must sign in again: the address is filled in, the password is next.
    const c = defaultConfig();
    const account = { username: "player@duskhollow.test", token: "" };
    c.answers.load_accounts = { value: [account] };
    c.answers.get_active_account = { value: account };
    const known = await suite.open(c);
    await known.page.locator("#login-form").waitFor();
    await expect.poll(async () => (await focused(known)).id).toBe("input-password");
    await known.page.focus("#input-remember");
    const checked = await known.page.isChecked("#input-remember");
    await known.page.keyboard.press("Enter");
    expect(await known.page.isChecked("#input-remember")).toBe(!checked);
    expect(await known.calls("account_http_request")).toEqual([]);
  });

  it("Tab follows the screen across the top; the channel selector and the account rows work from the keyboard", async () => {
    const c = installed();
    c.answers.load_accounts = {
      value: [
        { username: "player@duskhollow.test", token: "session-token" },
        { username: "second@duskhollow.test", token: "second-token" },
      ],
    };
    const l = await mainView(c);
    await l.page.focus(".launcher-top-button:not(.launcher-account-button)");
    await l.page.keyboard.press("Tab");
    expect((await focused(l)).className).toContain("launcher-account-button");

    // The account rows: open the menu, reach the other account and choose it.
    await l.page.keyboard.press("Enter");
    await l.page.locator(".launcher-popover").waitFor();
    let steps = 0;
    while (!(await focused(l)).text.includes("second@") && steps++ < 6) await l.page.keyboard.press("Tab");
    await l.page.keyboard.press("Enter");
    await expect.poll(async () => (await l.calls("set_active_account")).map((x) => x.args.username)).toEqual([
      "second@duskhollow.test",
    ]);

    // The channel selector: Tab reaches it, Enter unfolds it, a row is chosen with Enter.
    const v = await mainView(installed());
    steps = 0;
    while (!(await focused(v)).className.includes("game-dropdown-head") && steps++ < 12) await v.page.keyboard.press("Tab");
    await v.page.keyboard.press("Enter");
    await v.page.locator(".game-dropdown-list").waitFor();
    await v.page.keyboard.press("Shift+Tab");
    expect((await focused(v)).className).toContain("game-dropdown-row");
    await v.page.keyboard.press("Enter");
    await expect.poll(async () => (await v.calls("save_variable")).map((x) => x.args.value)).toContain("dhv_ptr");
  });

  it("a stone button focused from the keyboard is marked; the same button without focus is not", async () => {
    const l = await mainView(installed());
    const repair = l.page.getByRole("button", { name: "Repair" });
    const filter = () => repair.evaluate((e) => getComputedStyle(e).filter);
    const plain = await filter();
    await l.page.focus(".launcher-game-action");
    await l.page.keyboard.press("Tab");
    expect(await repair.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await filter()).not.toBe(plain);
  });
});
