// Account names in streamer mode, and switching, logging out and storing a signed-in account without losing one.
import { afterEach, describe, expect, it, vi } from "vitest";
import { accountListChanges } from "../session/accountList";
import { forgetAlias } from "../settings/streamerMode";
import { Store } from "../state/store";
import { type AccountRecord, INITIAL_ROOT_STATE, type RootState, sliceWriters } from "../state/rootState";
import { completeSignIn } from "../signin/completeSignIn";
import { type Answer, installFakeShell } from "../testing/fakeShell";
import { logOutActiveAccount, switchAccount } from "./accountHandlers";
import { logoutErrorText } from "./AccountMenu";
import { accountDisplayName, maskEmail, shownAccountName } from "./accountNames";
import { isRetryableAccountError } from "../account-service/accountService";

const rec = (username: string, token = `tok-${username}`): AccountRecord => ({
  username,
  token,
  rememberMe: token !== "",
});

/** A root stand-in: the real store, the slices' own routines, and an `activateAccount` that does what the root's
 *  does to the state. */
function root(accounts: AccountRecord[], active: AccountRecord | null, patch: Partial<RootState> = {}) {
  const store = new Store<RootState>({ ...INITIAL_ROOT_STATE, accounts, activeAccount: active, ...patch });
  const slices = sliceWriters(store);
  const activated: (string | null)[] = [];
  const ctx = {
    store: slices.signin,
    accounts: accountListChanges(slices.session),
    activateAccount(account: AccountRecord | null) {
      activated.push(account?.username ?? null);
      store.set({ activeAccount: account, sessionToken: "", gamesList: [], gamesLoaded: false });
    },
    setUsername: (username: string) => slices.signin.set({ username }),
    setCurrentGame: (currentGame: string) => slices.games.set({ currentGame }),
    forgetAlias: (username: string) => forgetAlias(slices.settings, username),
  };
  return { store, ctx, activated };
}

const logoutReply = (status: number, data: unknown): Answer => ({ status, data });

afterEach(() => installFakeShell.reset());

describe("account names", () => {
  it.each([
    ["ab@x.io", "**@x.io"],
    ["abc@x.io", "a***c@x.io"],
    ["a@x.io", "*@x.io"],
    ["@x.io", "@x.io"],
    ["abcde", "a***e"],
    ["a@b@c.io", "a***b@c.io"],
    ["", ""],
  ])("maskEmail(%j) = %j", (input, masked) => expect(maskEmail(input)).toBe(masked));

  it("aliases show only in streamer mode, and not once revealed", () => {
    const aliases = new Map([["anna@x.io", "Anna"]]);
    expect(accountDisplayName("anna@x.io", aliases)).toBe("Anna");
    expect(accountDisplayName("bert@x.io", aliases)).toBe("b***t@x.io");
    expect(shownAccountName("anna@x.io", aliases, false, false, false)).toBe("anna@x.io");
    expect(shownAccountName("anna@x.io", aliases, true, false, false)).toBe("Anna");
    expect(shownAccountName("anna@x.io", aliases, true, false, true)).toBe("a***a@x.io");
    expect(shownAccountName("anna@x.io", aliases, true, true, false)).toBe("anna@x.io");
  });
});

describe("switchAccount", () => {
  it("stores, activates and fills the sign-in address; a failed store changes nothing", async () => {
    const shell = installFakeShell({ set_active_account: null });
    const { store, ctx, activated } = root([rec("a"), rec("b")], rec("a"));
    await switchAccount(ctx, "b");
    expect(shell.calls).toEqual([{ name: "set_active_account", args: { username: "b" } }]);
    expect(activated).toEqual(["b"]);
    expect(store.get().username).toBe("b");

    vi.spyOn(console, "error").mockImplementation(() => undefined);
    shell.answers.set_active_account = () => {
      throw "locked";
    };
    await switchAccount(ctx, "a");
    await switchAccount(ctx, "nobody");
    expect(activated).toEqual(["b"]);
    expect(store.get().activeAccount?.username).toBe("b");
  });
});

describe("logOutActiveAccount", () => {
  it("after the service agrees: removes, then activates the first remaining account in list order", async () => {
    const shell = installFakeShell({
      account_http_request: logoutReply(200, { status: 0 }),
      remove_account: null,
      set_active_account: null,
    });
    const list = [rec("b"), rec("c"), rec("a")];
    const { store, ctx, activated } = root(list, list[1], {
      aliases: new Map([["c", "Cee"]]),
      confirmationAccounts: new Set(["c"]),
    });
    await logOutActiveAccount(ctx);
    expect(shell.calls.map((c) => c.name)).toEqual(["account_http_request", "remove_account", "set_active_account"]);
    expect(shell.calls[0].args).toEqual({ request: { operation: "logout", token: "tok-c" } });
    expect(shell.calls[2].args).toEqual({ username: "b" });
    expect(activated).toEqual(["b"]);
    const s = store.get();
    expect(s.accounts.map((a) => a.username)).toEqual(["b", "a"]);
    expect(s.aliases.has("c")).toBe(false);
    expect(s.confirmationAccounts.has("c")).toBe(false);
    expect(s.username).toBe("b");
  });

  it("the last account: nobody active, empty address and no current game", async () => {
    installFakeShell({ account_http_request: logoutReply(200, { status: 0 }), remove_account: null });
    const { store, ctx, activated } = root([rec("a")], rec("a"), { username: "a", currentGame: "dhv" });
    await logOutActiveAccount(ctx);
    expect(activated).toEqual([null]);
    expect(store.get()).toMatchObject({ username: "", currentGame: "", accounts: [] });
  });

  it.each([
    ["401", logoutReply(401, { error: "nope" }), "Sign in again before removing this account.", true, false],
    ["200 with status 1", logoutReply(200, { status: 1 }), "Sign in again before removing this account.", true, true],
    ["201 with status 0", logoutReply(201, { status: 0 }), "Unable to log out. Please try again.", false, false],
    [
      "unreachable",
      () => {
        throw { kind: "connect", message: "refused" };
      },
      "Unable to connect to the account service. Check your connection and try again.",
      false,
      true,
    ],
  ])("refused (%s): nothing removed", async (_name, answer, text, expired, retry) => {
    const shell = installFakeShell({ account_http_request: answer });
    const { store, ctx } = root([rec("a"), rec("b")], rec("a"));
    const failure = await logOutActiveAccount(ctx).then(
      () => null,
      (e: unknown) => e,
    );
    expect(logoutErrorText(failure)).toBe(text);
    expect(isRetryableAccountError(failure)).toBe(retry);
    expect(store.get().invalidatedAccounts.has("a")).toBe(expired);
    expect(store.get().accounts).toHaveLength(2);
    expect(shell.calls.map((c) => c.name)).toEqual(["account_http_request"]);
  });

  it("a failing command after the service agreed is reported as not an error object", async () => {
    installFakeShell({ account_http_request: logoutReply(200, { status: 0 }) });
    const { store, ctx } = root([rec("a")], rec("a"));
    const failure = await logOutActiveAccount(ctx).catch((e: unknown) => e);
    expect(logoutErrorText(failure)).toBe("Unable to log out. Check your connection and try again.");
    expect(store.get().activeAccount?.username).toBe("a");
  });
});

describe("completeSignIn", () => {
  it("without remember-me stores an empty token but keeps the token in memory, appended last", async () => {
    const shell = installFakeShell({ add_account: null, set_active_account: null, save_variable: null });
    const { store, ctx, activated } = root([rec("a"), rec("b")], rec("b"), {
      invalidatedAccounts: new Set(["a"]),
      confirmationAccounts: new Set(["a"]),
    });
    await completeSignIn(ctx, "a", "fresh", false);
    expect(shell.calls).toEqual([
      { name: "add_account", args: { username: "a", token: "" } },
      { name: "set_active_account", args: { username: "a" } },
      { name: "save_variable", args: { variable: "remember", value: "false" } },
    ]);
    const s = store.get();
    expect(s.accounts).toEqual([rec("b"), { username: "a", token: "fresh", rememberMe: false }]);
    expect(activated).toEqual(["a"]);
    expect(s).toMatchObject({ username: "a", rememberMe: false });
    expect(s.invalidatedAccounts.size + s.confirmationAccounts.size).toBe(0);
  });

  it("stops at the first failing write and leaves memory as it was", async () => {
    installFakeShell({ add_account: null, set_active_account: null });
    const { store, ctx, activated } = root([], null);
    await expect(completeSignIn(ctx, "a", "t", true)).rejects.toBeDefined();
    expect(activated).toEqual([]);
    expect(store.get().accounts).toEqual([]);
  });
});
