// Sign-in with two-factor codes, the policy gate, the account menu and dialog, against the mocked back end.
import { describe, expect, it } from "vitest";
import { type Launcher, type MockWindow, type MockAnswer, type MockConfig, defaultConfig, signedIn } from "./harness";
import { browserSuite } from "./suite";

const suite = browserSuite();

const reply = (status: number, data: unknown): MockAnswer => ({ value: { status, data } });

function config(): MockConfig {
  const c = defaultConfig();
  for (const name of ["add_account", "set_active_account", "remove_account", "open_log_dir", "plugin:opener|open_url"]) {
    c.answers[name] = { value: null };
  }
  return c;
}

const open = (c: MockConfig) => suite.open(c);

const setAccount = (l: Launcher, op: string, answer: MockAnswer) =>
  l.page.evaluate(([o, a]) => ((window as unknown as MockWindow).__mock.config.account[o] = a), [op, answer] as const);

const accountCalls = async (l: Launcher, op: string) =>
  (await l.calls("account_http_request")).map((c) => c.args.request as Record<string, unknown>).filter((r) => r.operation === op);

const challenge = (over: Record<string, unknown> = {}) =>
  reply(200, {
    code: "two_factor_required",
    challenge_token: "ch-1",
    methods: ["totp", "backup"],
    method: "totp",
    expires_in: 300,
    ...over,
  });

async function signInUntilChallenge(l: Launcher, email = "new@duskhollow.test") {
  const form = l.page.locator("#login-form");
  await form.waitFor();
  await l.page.fill("#input-email", email);
  await l.page.fill("#input-password", "hunter2");
  await l.page.press("#input-password", "Enter");
  await l.page.locator("#two-factor-fields").waitFor();
  return form;
}

describe("sign-in", () => {
  it("password, authenticator code, backup code switch, then the account is stored and the main view opens", async () => {
    const c = config();
    c.account.login = challenge();
    c.account.verify = reply(200, { status: 0, token: "fresh-token" });
    const l = await open(c);
    await l.page.locator("#login-form").waitFor();
    expect(await l.page.textContent(".login-version-footer")).toBe("Launcher v21 - Open Logs");
    await l.shot("login-screen");
    const form = await signInUntilChallenge(l);
    expect((await accountCalls(l, "login"))[0]).toEqual({
      operation: "login",
      email: "new@duskhollow.test",
      password: "hunter2",
      version: 21,
      remember_me: true,
    });
    expect(await form.locator("#two-factor-instructions").textContent()).toBe(
      "Enter the six-digit code from your authenticator app.",
    );
    const code = l.page.locator("#input-verification-code");
    expect(await code.getAttribute("maxlength")).toBe("6");
    await l.shot("login-two-factor");
    await l.page.fill("#input-verification-code", "12");
    await form.getByRole("button", { name: "Use backup code" }).click();
    expect(await code.inputValue()).toBe("");
    expect(await code.getAttribute("maxlength")).toBe("9");
    expect(await code.getAttribute("inputmode")).toBe("text");
    await l.page.fill("#input-verification-code", "abcd-1234");
    await l.page.press("#input-verification-code", "Enter");
    await l.page.locator(".launcher-view").waitFor();
    expect((await accountCalls(l, "verify"))[0]).toEqual({
      operation: "verify",
      challenge_token: "ch-1",
      method: "backup",
      code: "abcd-1234",
    });
    const writes = (await l.calls())
      .filter((x) => ["add_account", "set_active_account"].includes(x.name) || x.args.variable === "remember")
      .map((x) => x.name);
    expect(writes).toEqual(["add_account", "set_active_account", "save_variable"]);
    expect((await l.calls("add_account"))[0].args).toEqual({ username: "new@duskhollow.test", token: "fresh-token" });
    expect((await accountCalls(l, "me")).at(-1)?.token).toBe("fresh-token");
  });

  it("e-mail method: no request at first, Resend asks for one; the deadline drops a late reply", async () => {
    const c = config();
    c.account.login = challenge({ methods: ["email", "totp"], method: "email", expires_in: 2 });
    c.account.email = reply(200, { code: "two_factor_email_sent" });
    c.account.verify = "hold";
    const l = await open(c);
    const form = await signInUntilChallenge(l);
    expect(await accountCalls(l, "email")).toHaveLength(0);
    await form.getByRole("button", { name: "Resend email code" }).click();
    await form.locator(".two-factor-notice").waitFor();
    expect(await form.locator(".two-factor-notice").textContent()).toBe("A verification code has been sent to your email.");
    await l.page.fill("#input-verification-code", "123456");
    await form.getByRole("button", { name: "Verify" }).click();
    await form.getByRole("button", { name: "Verifying..." }).waitFor();
    await l.page.locator("#input-password").waitFor({ timeout: 4000 });
    expect(await form.locator(".login-error-message").textContent()).toBe("Verification expired. Please sign in again.");
    expect(await l.page.inputValue("#input-password")).toBe("");
    await l.release("account_http_request", { value: { status: 200, data: { status: 0, token: "late" } } }, "verify");
    await l.page.waitForTimeout(100);
    expect(await l.calls("add_account")).toEqual([]);
  });

  it("a long error from the service scrolls within the card, which stays on the surface with its footer", async () => {
    const c = config();
    c.account.login = reply(401, { error: `${"Your sign-in was refused by the account service for a reason. ".repeat(9)}End.` });
    const l = await open(c);
    await l.page.locator("#login-form").waitFor();
    await l.page.fill("#input-email", "new@duskhollow.test");
    await l.page.fill("#input-password", "hunter2");
    await l.page.press("#input-password", "Enter");
    const error = l.page.locator(".login-error-message");
    await expect.poll(() => error.textContent()).toContain("End.");
    const [card, footer] = [await l.page.locator(".login-paper-card").boundingBox(), await l.page.locator(".login-version-footer").boundingBox()];
    expect(card!.y + card!.height).toBeLessThanOrEqual(700);
    expect(footer!.y + footer!.height).toBeLessThanOrEqual(card!.y + card!.height);
    expect(await error.evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
    await l.shot("login-long-error");
  });

  it("a service failure offers Retry of the same code; a 401 shows the service's text without Retry", async () => {
    const c = config();
    c.account.login = challenge();
    c.account.verify = reply(503, { error: "maintenance" });
    const l = await open(c);
    const form = await signInUntilChallenge(l);
    await l.page.fill("#input-verification-code", "654321");
    await l.page.press("#input-verification-code", "Enter");
    await form.getByRole("button", { name: "Retry" }).waitFor();
    expect(await form.locator(".login-error-message").textContent()).toBe(
      "Unable to sign in. Check your connection and try again.",
    );
    await setAccount(l, "verify", reply(401, { error: "That code is not valid." }));
    await form.getByRole("button", { name: "Retry" }).click();
    await form.getByText("That code is not valid.").waitFor();
    expect(await form.getByRole("button", { name: "Verify" }).count()).toBe(1);
    expect((await accountCalls(l, "verify")).map((r) => r.code)).toEqual(["654321", "654321"]);
  });

  it("the code field is focused when it appears, as a fresh field after a method change, and after a wrong code", async () => {
    const c = config();
    c.account.login = challenge({ methods: ["totp", "email"], method: "totp" });
    c.account.email = "hold";
    c.account.verify = reply(401, { error: "That code is not valid." });
    const l = await open(c);
    const form = await signInUntilChallenge(l);
    const focused = () => l.page.evaluate(() => [document.activeElement?.id ?? "", document.activeElement?.hasAttribute("data-old")]);
    await expect.poll(focused).toEqual(["input-verification-code", false]);
    await l.page.locator("#input-verification-code").evaluate((e) => e.setAttribute("data-old", ""));
    await form.getByRole("button", { name: "Use email code" }).click();
    await form.getByRole("button", { name: "Verifying..." }).waitFor();
    await l.release("account_http_request", { value: { status: 200, data: { code: "two_factor_email_sent" } } }, "email");
    await form.locator(".two-factor-notice").waitFor();
    await expect.poll(focused).toEqual(["input-verification-code", false]);
    await l.page.keyboard.type("111111");
    await l.page.keyboard.press("Enter");
    await form.getByText("That code is not valid.").waitFor();
    await expect.poll(focused).toEqual(["input-verification-code", false]);
    await l.shot("login-two-factor-wrong-code");
  });

  it("confirmation required: the banner shows above the card", async () => {
    const c = config();
    c.account.login = reply(403, { status: 5 });
    const l = await open(c);
    await l.page.locator("#login-form").waitFor();
    await l.page.fill("#input-email", "wait@duskhollow.test");
    await l.page.fill("#input-password", "pw");
    await l.page.press("#input-password", "Enter");
    await l.page.locator(".account-confirmation-banner").waitFor();
    expect(await l.page.textContent(".login-error-message")).toBe("Confirm your email address to continue.");
    await l.page.getByRole("button", { name: "Confirm email" }).click();
    await expect.poll(async () => (await l.calls("plugin:opener|open_url")).map((x) => x.args.url)).toEqual([
      "https://accounts.duskhollow.example/accounts/confirm",
    ]);
    await l.shot("login-confirmation-banner");
  });
});

const LONG_POLICY =
  "<h1>Terms of Service</h1><script>window.__pwned = 1</script>" +
  '<p><img src="x" onerror="window.__pwned = 2">Read <a href="mailto:legal@duskhollow.example">legal</a>, ' +
  '<a href="/relative">here</a> and <a href="javascript:window.__pwned=3">there</a>.</p>' +
  "<table><tr><th>Term</th><th>Meaning</th></tr><tr><td>Game</td><td>Duskhollow</td></tr></table>" +
  Array.from({ length: 60 }, (_, i) => `<p>Clause ${i + 1}: the player agrees to play fair.</p>`).join("") +
  "<ul><li>Last item</li></ul>";

const policy = (id: number, label: string, html: string) => ({ type: "tos", label, policy_version_id: id, content_html: html });

describe("policy gate", () => {
  it("read to the end, inert markup, safe links; accepting moves to the next policy", async () => {
    const c = signedIn(config());
    const second = policy(8, "Privacy Policy", "<p>Short.</p>");
    c.account.pending_policies = reply(200, { status: 0, policies: [policy(7, "Terms of Service", LONG_POLICY), second] });
    c.account.accept_policy = reply(200, { status: 0, policies: [second] });
    const l = await open(c);
    const dialog = l.page.getByRole("dialog", { name: "Terms of Service" });
    await dialog.waitFor();
    expect(await dialog.locator(".policy-dialog-subtitle").textContent()).toBe(
      "We've updated our Terms of Service. Please read it and accept to continue. (2 updates to review)",
    );
    const accept = dialog.getByRole("button", { name: "Accept" });
    expect(await accept.isDisabled()).toBe(true);
    expect(await dialog.locator(".policy-dialog-hint").textContent()).toBe("Scroll to the bottom to accept.");
    await l.shot("policy-dialog");
    await dialog.getByRole("link", { name: "legal" }).click();
    await dialog.getByRole("link", { name: "here" }).click();
    // The sanitiser drops the script scheme, so this anchor is no longer a link at all.
    await dialog.locator("a", { hasText: "there" }).click();
    expect(await dialog.locator("a", { hasText: "there" }).getAttribute("href")).toBeNull();
    expect(await l.page.evaluate(() => [(window as unknown as MockWindow).__pwned, location.pathname])).toEqual([undefined, "/"]);
    expect((await l.calls("plugin:opener|open_url")).map((x) => x.args.url)).toEqual(["mailto:legal@duskhollow.example"]);
    await dialog.locator(".policy-dialog-content").evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 6));
    await expect.poll(() => accept.isDisabled()).toBe(false);
    await dialog.locator(".policy-dialog-content").evaluate((el) => (el.scrollTop = 0));
    await accept.click();
    const next = l.page.getByRole("dialog", { name: "Privacy Policy" });
    await next.waitFor();
    expect(await next.getByRole("button", { name: "Accept" }).isDisabled()).toBe(false);
    expect(await accountCalls(l, "accept_policy")).toEqual([
      { operation: "accept_policy", token: "session-token", policy_version_id: 7 },
    ]);
  });

  it("an image that fails to load is hidden; the text keeps its height when the hint goes", async () => {
    const html =
      '<p><img src="https://img.duskhollow.example/missing.png">A picture that never comes.</p>' +
      Array.from({ length: 40 }, (_, i) => `<p>Clause ${i + 1}.</p>`).join("");
    const c = signedIn(config());
    c.account.pending_policies = reply(200, { status: 0, policies: [policy(5, "Terms", html)] });
    const l = await suite.open(c, async (page) => {
      await page.route("https://img.duskhollow.example/**", (route) => route.abort());
    });
    const dialog = l.page.getByRole("dialog", { name: "Terms" });
    await dialog.waitFor();
    const content = dialog.locator(".policy-dialog-content");
    await expect.poll(() => content.locator("img").evaluate((e) => e.getClientRects().length)).toBe(0);

    const hint = dialog.locator(".policy-dialog-hint");
    expect(await hint.textContent()).toBe("Scroll to the bottom to accept.");
    const height = (await content.boundingBox())!.height;
    await content.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(() => hint.textContent()).toBe("");
    expect((await content.boundingBox())!.height).toBe(height);
  });

  it("hostile markup stays in its box: no class, id or style; every link kind obeys the rule; only web images", async () => {
    const html =
      '<div class="launcher-modal-backdrop" id="policy-dialog-title" style="position:fixed;inset:0">Session expired</div>' +
      '<p><img src="https://img.duskhollow.example/a.png" width="40" height="20" usemap="#m">' +
      '<img src="HTTP://img.duskhollow.example/b.png"><img src="/Logo.png"><img src="cid:part1">' +
      '<img src="ftp://duskhollow.example/c.png"><img src="data:image/png;base64,iVBORw0KGgo=">' +
      '<img src="file:///etc/d.png"><img src="//img.duskhollow.example/e.png">' +
      '<img src="https://img.duskhollow.example/f.png" srcset="/Logo.png 1x"></p>' +
      '<map name="m"><area shape="rect" coords="0,0,20,20" href="tel:+100" alt="call">' +
      '<area shape="rect" coords="20,0,40,20" href="https://duskhollow.example/terms" alt="terms"></map>';
    const c = signedIn(config());
    c.account.pending_policies = reply(200, { status: 0, policies: [policy(9, "Terms", html)] });
    const l = await open(c);
    const dialog = l.page.getByRole("dialog", { name: "Terms" });
    await dialog.waitFor();
    const content = dialog.locator(".policy-dialog-content");
    expect(await l.page.locator(".launcher-modal-backdrop").count()).toBe(1);
    expect(await l.page.locator("#policy-dialog-title").count()).toBe(1);
    expect(await content.locator("[class], [id], [style]").count()).toBe(0);
    expect(await content.locator("img").evaluateAll((imgs) => imgs.map((i) => i.outerHTML))).toEqual([
      '<img src="https://img.duskhollow.example/a.png" width="40" height="20" usemap="#m">',
      '<img src="HTTP://img.duskhollow.example/b.png">',
      '<img src="https://img.duskhollow.example/f.png">',
    ]);
    // A click on an area is handled as one on a link: the page never follows it itself.
    const click = (alt: string) =>
      content.locator(`area[alt="${alt}"]`).evaluate((area) => {
        const event = new MouseEvent("click", { bubbles: true, cancelable: true });
        area.dispatchEvent(event);
        return event.defaultPrevented;
      });
    expect(await click("call")).toBe(true);
    expect(await click("terms")).toBe(true);
    await expect
      .poll(async () => (await l.calls("plugin:opener|open_url")).map((x) => x.args.url))
      .toEqual(["https://duskhollow.example/terms"]);
  });

  it("acceptance outcomes: 401 keeps the policy, stale reloads, a revoked session returns to sign-in", async () => {
    const c = signedIn(config());
    c.account.pending_policies = reply(200, { status: 0, policies: [policy(1, "Terms", "<p>Fits.</p>")] });
    c.account.accept_policy = reply(401, { error: "nope" });
    const l = await open(c);
    const dialog = l.page.getByRole("dialog", { name: "Terms" });
    await dialog.waitFor();
    const hint = dialog.locator(".policy-dialog-hint");
    await dialog.getByRole("button", { name: "Accept" }).click();
    await expect.poll(() => hint.textContent()).toBe("Unable to record your acceptance. Check your connection and try again.");
    await setAccount(l, "accept_policy", reply(200, { status: 6 }));
    const loads = (await accountCalls(l, "pending_policies")).length;
    await l.page.waitForTimeout(1000);
    await dialog.getByRole("button", { name: "Accept" }).click();
    await expect.poll(() => hint.textContent()).toBe("This policy was just updated. Please review the latest version.");
    await expect.poll(async () => (await accountCalls(l, "pending_policies")).length).toBe(loads + 1);
    await setAccount(l, "accept_policy", reply(200, { code: "session_revoked" }));
    await l.page.waitForTimeout(1000);
    await dialog.getByRole("button", { name: "Accept" }).click();
    await l.page.locator(".login-screen #login-form").waitFor();
    expect(await l.page.getByRole("dialog").count()).toBe(0);
    expect(await l.page.inputValue("#input-email")).toBe("player@duskhollow.test");
  });
});

describe("account menu", () => {
  const accounts = [
    { username: "anna@duskhollow.test", token: "tok-anna" },
    { username: "bert@duskhollow.test", token: "" },
  ];
  function twoAccounts() {
    const c = config();
    c.answers.load_accounts = { value: accounts };
    c.answers.get_active_account = { value: accounts[0] };
    return c;
  }

  it("expired rows re-authenticate; streamer mode masks names; a refused log-out marks the account", async () => {
    const c = twoAccounts();
    c.answers.get_streamer_mode = { value: true };
    c.answers.load_aliases = { value: [["anna@duskhollow.test", "Anna"]] };
    c.account.logout = reply(401, {});
    const l = await open(c);
    const button = l.page.locator(".launcher-account-button");
    await button.waitFor();
    await expect.poll(() => button.textContent()).toBe("Anna▾");
    await button.click();
    const menu = l.page.getByRole("menu");
    const rows = menu.locator(".launcher-menu-item");
    expect(await rows.allTextContents()).toEqual(["Anna", "b***t@duskhollow.testExpired"]);
    expect(await menu.locator(".launcher-reveal-toggle").count()).toBe(0);
    expect(await rows.nth(1).getAttribute("title")).toBe("Session expired - click to re-authenticate");
    await l.shot("account-menu");
    await rows.nth(1).click();
    const dialog = l.page.locator(".account-dialog-card");
    await dialog.waitFor();
    expect(await dialog.locator(".login-form-title").textContent()).toBe("Re-authenticate");
    // The address is known: the dialog opens ready for the password.
    await expect.poll(() => l.page.evaluate(() => document.activeElement?.id)).toBe("input-password");
    await l.page.keyboard.type("pw");
    expect(await l.page.inputValue("#input-password")).toBe("pw");
    expect(await l.page.locator("#input-email").getAttribute("readonly")).not.toBeNull();
    expect(await l.page.locator("#input-email").getAttribute("type")).toBe("password");
    expect(await l.page.locator("#input-remember").isChecked()).toBe(false);
    await l.shot("account-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await (await l.calls("set_active_account")).length).toBe(0);
    await button.click();
    await menu.getByRole("menuitem", { name: "Log out" }).click();
    await menu.getByRole("alert").waitFor();
    expect(await menu.getByRole("alert").textContent()).toBe("Sign in again before removing this account.");
    expect(await rows.nth(0).textContent()).toBe("AnnaExpired");
    expect(await menu.getByRole("menuitem", { name: "Log out" }).count()).toBe(1);
    expect(await l.calls("remove_account")).toEqual([]);
  });

  it("log out asks the service, removes the account and activates the next one", async () => {
    const c = twoAccounts();
    c.account.logout = reply(200, { status: 0 });
    const l = await open(c);
    await l.page.locator(".launcher-account-button").click();
    await l.page.getByRole("menuitem", { name: "Log out" }).click();
    await l.page.locator(".login-screen #login-form").waitFor();
    expect(await l.page.inputValue("#input-email")).toBe("bert@duskhollow.test");
    const names = (await l.calls()).map((x) => x.name).filter((n) => ["remove_account", "set_active_account"].includes(n));
    expect(names).toEqual(["remove_account", "set_active_account"]);
    expect((await l.calls("set_active_account"))[0].args).toEqual({ username: "bert@duskhollow.test" });
    expect((await accountCalls(l, "logout"))[0].token).toBe("tok-anna");
  });
});

describe("account switch", () => {
  it("the old main view stays, inert, until the new account's view is whole: no loading screen, no empty panel", async () => {
    const c = signedIn(config());
    c.answers.load_accounts = {
      value: [
        { username: "player@duskhollow.test", token: "session-token" },
        { username: "second@duskhollow.test", token: "second-token" },
      ],
    };
    c.answers.get_game_state = { value: { type: "Ready", data: { version: "1.4.2" } } };
    c.answers.patch = { value: null };
    const l = await open(c);
    const action = l.page.locator(".launcher-game-action").first();
    await expect.poll(() => action.textContent()).toBe("Play");
    // From here on, every state of the surface that reaches the page: its screen and whether the panel is drawn.
    await l.page.evaluate(() => {
      const w = window as unknown as { __seen: string[] };
      w.__seen = [];
      const note = () => {
        const surface = document.querySelector(".app-surface");
        const panel = document.querySelector(".launcher-game-action") ? "panel" : "no panel";
        const seen = `${surface?.getAttribute("data-screen")} ${panel}`;
        if (w.__seen.at(-1) !== seen) w.__seen.push(seen);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await setAccount(l, "me", "hold");
    await l.page.click(".launcher-account-button");
    await l.page.locator(".launcher-menu-item", { hasText: "second@" }).click();
    const checksOfSecond = async () =>
      (await l.calls("account_http_request")).filter((x) => (x.args.request as { token?: string }).token === "second-token");
    await expect.poll(async () => (await checksOfSecond()).length).toBeGreaterThan(0);
    // While the new account is checked, the old view stands and takes no clicks.
    expect(await l.page.locator(".app-surface").getAttribute("inert")).not.toBeNull();
    const valid = { status: 200, data: { status: 0, username: "second@duskhollow.test" } };
    await l.release("account_http_request", { value: valid }, "me");
    await expect.poll(() => l.page.locator(".launcher-account-button").textContent()).toContain("second@");
    await expect.poll(() => action.textContent()).toBe("Play");
    expect(await l.page.locator(".app-surface").getAttribute("inert")).toBeNull();
    expect(await l.page.evaluate(() => (window as unknown as { __seen: string[] }).__seen)).toEqual(["LauncherView panel"]);
  });
});
