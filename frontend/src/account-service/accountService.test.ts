// How the account service's replies are classified, and the exact requests and outcomes of each operation.
import { afterEach, describe, expect, it } from "vitest";
import {
  ACCOUNT_SERVICE_CONNECTION_MESSAGE as CONN,
  AccountApiError,
  type AccountResponse,
  acceptPolicy,
  callAccountService,
  checkPlay,
  classifyAccountError,
  classifyAccountResponse,
  exchangeToken,
  fetchAccount,
  isRetryableAccountError,
  login,
  logout,
} from "./accountService";
import { installFakeShell } from "../testing/fakeShell";

afterEach(() => installFakeShell.reset());

describe("classifyAccountResponse", () => {
  const cases: [string, AccountResponse, boolean, string][] = [
    ["503 says confirmation but status wins", { status: 503, data: { code: "account_confirmation_required" } }, false, "unavailable"],
    ["408", { status: 408, data: { status: 0 } }, false, "unavailable"],
    ["429", { status: 429, data: { status: 0 } }, false, "unavailable"],
    ["302", { status: 302, data: { status: 0 } }, false, "unavailable"],
    ["199", { status: 199, data: { status: 0 } }, false, "unavailable"],
    ["401 with status 5 is confirmation", { status: 401, data: { status: 5 } }, false, "confirmation_required"],
    ["401 plain", { status: 401, data: {} }, false, "reauthentication_required"],
    ["403", { status: 403, data: null }, false, "reauthentication_required"],
    ["200 status 0 with invalid_token", { status: 200, data: { status: 0, code: "invalid_token" } }, false, "reauthentication_required"],
    ["200 status 4", { status: 200, data: { status: 4 } }, false, "reauthentication_required"],
    ["200 status 0", { status: 200, data: { status: 0 } }, false, "valid"],
    ["200 status '0' text never matches", { status: 200, data: { status: "0" } }, true, "unavailable"],
    ["account object, lenient", { status: 200, data: { username: "a@b.c" } }, true, "valid"],
    ["account object, strict", { status: 200, data: { username: "a@b.c" } }, false, "unavailable"],
    ["account object with error", { status: 200, data: { username: "a", error: "x" } }, true, "unavailable"],
    ["account object with falsy error", { status: 200, data: { username: "a", error: 0, code: null } }, true, "valid"],
    ["empty object even lenient", { status: 200, data: {} }, true, "unavailable"],
    ["array body", { status: 200, data: [1] }, true, "unavailable"],
    ["404 without codes", { status: 404, data: {} }, false, "unavailable"],
    ["404 with session_expired", { status: 404, data: { code: "session_expired" } }, false, "reauthentication_required"],
  ];
  it.each(cases)("%s", (_name, reply, lenient, expected) => {
    expect(classifyAccountResponse(reply, lenient).status).toBe(expected);
  });

  it("carries the connection message with unavailable", () => {
    expect(classifyAccountResponse({ status: 500, data: null })).toEqual({ status: "unavailable", message: CONN });
  });
});

describe("callAccountService and the operation calls", () => {
  it("a failed command raises without a reply and is retryable", async () => {
    installFakeShell({ account_http_request: () => Promise.reject({ kind: "unavailable", message: "x" }) });
    const error = await fetchAccount("t").catch((e) => e);
    expect(error).toBeInstanceOf(AccountApiError);
    expect(error.response).toBeUndefined();
    expect(error.message).toBe(CONN);
    expect(isRetryableAccountError(error)).toBe(true);
    expect(classifyAccountError(error)).toEqual({ status: "unavailable", message: CONN });
  });

  it("login accepts a 4xx object body but not a 4xx non-object", async () => {
    installFakeShell({ account_http_request: () => ({ status: 401, data: { error: "Wrong password" } }) });
    await expect(login("a@b.c", "pw", 21, true)).resolves.toEqual({ status: 401, data: { error: "Wrong password" } });
    installFakeShell({ account_http_request: () => ({ status: 401, data: null }) });
    const error = await login("a@b.c", "pw", 21, true).catch((e) => e);
    expect(error.response.status).toBe(401);
    expect(isRetryableAccountError(error)).toBe(false);
  });

  it("sends the exact request records", async () => {
    const shell = installFakeShell({ account_http_request: () => ({ status: 200, data: { status: 0 } }) });
    await login("a@b.c", "pw", 21, false);
    await checkPlay("tok", "  ");
    await checkPlay("tok", " dev ");
    expect(shell.calls.map((c) => c.args.request)).toEqual([
      { operation: "login", email: "a@b.c", password: "pw", version: 21, remember_me: false },
      { operation: "play", token: "tok" },
      { operation: "play", token: "tok", device_id: "dev" },
    ]);
  });

  it("2xx with a non-object body raises", async () => {
    installFakeShell({ account_http_request: () => ({ status: 200, data: "hello" }) });
    await expect(callAccountService({ operation: "me", token: "t" })).rejects.toBeInstanceOf(AccountApiError);
  });

  it("exchange needs a non-blank token and keeps it untrimmed", async () => {
    installFakeShell({ account_http_request: () => ({ status: 200, data: { status: 0, token: "   " } }) });
    await expect(exchangeToken("t")).rejects.toThrow("Unable to restore your session.");
    installFakeShell({ account_http_request: () => ({ status: 200, data: { status: 0, token: " n " } }) });
    await expect(exchangeToken("t")).resolves.toBe(" n ");
  });

  it("logout outcomes", async () => {
    installFakeShell({ account_http_request: () => ({ status: 201, data: { status: 0 } }) });
    const plain = await logout("t").catch((e) => e);
    expect(plain.message).toBe("Unable to log out. Please try again.");
    expect(isRetryableAccountError(plain)).toBe(false);
    installFakeShell({ account_http_request: () => ({ status: 403, data: "nope" }) });
    await expect(logout("t")).rejects.toThrow("Sign in again before removing this account.");
    installFakeShell({ account_http_request: () => ({ status: 200, data: { status: 1 } }) });
    await expect(logout("t")).rejects.toThrow("Sign in again before removing this account.");
    installFakeShell({ account_http_request: () => ({ status: 200, data: { status: 0 } }) });
    await expect(logout("t")).resolves.toBeUndefined();
  });

  it("accept_policy outcomes", async () => {
    const policy = { type: "tos", label: "Terms", policy_version_id: 3, content_html: "<p>x</p>" };
    installFakeShell({
      account_http_request: () => ({ status: 200, data: { status: 0, policies: [policy, { label: "broken" }] } }),
    });
    await expect(acceptPolicy("t", 2)).resolves.toEqual({ outcome: "accepted", policies: [policy] });
    installFakeShell({ account_http_request: () => ({ status: 200, data: { status: 6 } }) });
    await expect(acceptPolicy("t", 2)).resolves.toEqual({ outcome: "stale" });
    installFakeShell({ account_http_request: () => ({ status: 200, data: { code: "token_expired" } }) });
    await expect(acceptPolicy("t", 2)).resolves.toEqual({ outcome: "rejected" });
    installFakeShell({ account_http_request: () => ({ status: 401, data: { code: "token_expired" } }) });
    await expect(acceptPolicy("t", 2)).rejects.toBeInstanceOf(AccountApiError);
  });
});
