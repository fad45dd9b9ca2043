// The sign-in flow: two-factor challenges and methods, error texts, and which failed step Retry repeats.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../testing/deferred";
import { AccountApiError, type AccountResponse } from "../account-service/accountService";
import {
  CONFIRM_EMAIL,
  EMAIL_CODE_SENT,
  EMPTY_CODE,
  EMPTY_CREDENTIALS,
  LoginFlow,
  SIGN_IN_FAILED,
  SIGN_IN_UNREACHABLE,
  VERIFICATION_EXPIRED,
  parseTwoFactorChallenge,
  signInErrorMessage,
} from "./loginFlow";

const NOW = 1_900_000_000_000;
const ok = (data: unknown, status = 200): AccountResponse => ({ status, data: data as AccountResponse["data"] });


/** A flow whose three account calls are queued promises the test answers one by one. */
function setup() {
  const pending: { op: string; args: unknown[]; d: ReturnType<typeof deferred<AccountResponse>> }[] = [];
  const call =
    (op: string) =>
    (...args: unknown[]) => {
      const d = deferred<AccountResponse>();
      pending.push({ op, args, d });
      return d.promise;
    };
  const success = vi.fn(async (_email: string, _token: string, _remember: boolean) => undefined);
  const confirmation = vi.fn();
  const flow = new LoginFlow(
    { version: 21, onLoginSuccess: success, onConfirmationRequired: confirmation },
    { api: { login: call("login"), verify: call("verify"), email: call("email") }, now: () => Date.now() },
  );
  const answer = async (reply: AccountResponse | { error: unknown }) => {
    const next = pending.shift();
    if (!next) throw new Error("no request in flight");
    if ("error" in reply) next.d.reject(reply.error);
    else next.d.resolve(reply);
    await vi.advanceTimersByTimeAsync(0);
    return next;
  };
  return { flow, pending, success, confirmation, answer };
}

const challengeBody = (over: Record<string, unknown> = {}) => ({
  code: "two_factor_required",
  challenge_token: "ch-1",
  methods: ["totp", "backup", "sms"],
  method: "totp",
  expires_in: 300,
  ...over,
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("parseTwoFactorChallenge", () => {
  it.each([
    ["expires_in 0", { expires_in: 0 }],
    ["negative expires_in", { expires_in: -5 }],
    ["missing expires_in", { expires_in: undefined }],
    ["text expires_in", { expires_in: "300" }],
    ["method outside the list", { method: "sms" }],
    ["empty challenge token", { challenge_token: "" }],
    ["other code", { code: "two_factor_expired" }],
  ])("gives none for %s", (_name, over) => {
    expect(parseTwoFactorChallenge(challengeBody(over), NOW)).toBeNull();
  });

  it("keeps only known methods and sets the deadline", () => {
    expect(parseTwoFactorChallenge(challengeBody(), NOW)).toEqual({
      token: "ch-1",
      methods: ["totp", "backup"],
      method: "totp",
      expiresAt: NOW + 300_000,
    });
    expect(parseTwoFactorChallenge(challengeBody({ methods: "totp" }), NOW)).toBeNull();
  });
});

describe("signInErrorMessage", () => {
  it.each([
    ["service error text on a 401", new AccountApiError("x", ok({ error: "Wrong password" }, 401)), "Wrong password"],
    ["generic text on a 500 with error", new AccountApiError("x", ok({ error: "boom" }, 500)), SIGN_IN_UNREACHABLE],
    ["generic text without a reply", new AccountApiError("x"), SIGN_IN_UNREACHABLE],
    ["generic text for a non-text error", new AccountApiError("x", ok({ error: 4 }, 400)), SIGN_IN_UNREACHABLE],
    ["generic text for a failing command", "database is locked", SIGN_IN_UNREACHABLE],
    ["a service text of megabytes cut", new AccountApiError("x", ok({ error: "E".repeat(4 << 20) }, 401)), `${"E".repeat(2047)}\u2026`],
  ])("%s", (_name, failure, text) => expect(signInErrorMessage(failure)).toBe(text));
});

describe("LoginFlow replies", () => {
  it("signs in with the token as received and the remember-me choice of the login", async () => {
    const { flow, pending, success, answer } = setup();
    flow.login(" a@b.c", "pw", false);
    expect(pending[0].args).toEqual([" a@b.c", "pw", 21, false]);
    expect(flow.state.isSubmitting).toBe(true);
    await answer(ok({ status: 0, token: " tok " }));
    expect(success).toHaveBeenCalledWith(" a@b.c", " tok ", false);
    expect(flow.state).toMatchObject({ isSubmitting: false, error: "", challenge: null });
  });

  it("refuses empty credentials and a blank code without calling the service", () => {
    const { flow, pending } = setup();
    flow.login("", "pw", true);
    expect(flow.state.error).toBe(EMPTY_CREDENTIALS);
    flow.verify();
    expect(flow.state.error).toBe(EMPTY_CODE);
    expect(pending).toHaveLength(0);
  });

  it.each([
    ["status 5", { status: 5 }, CONFIRM_EMAIL, true],
    ["confirmation code", { code: "account_confirmation_required" }, CONFIRM_EMAIL, true],
    ["expired with text", { code: "two_factor_expired", error: "Too slow" }, "Too slow", false],
    ["expired without text", { code: "two_factor_expired" }, VERIFICATION_EXPIRED, false],
    ["other reply with text", { status: 2, error: "Locked out" }, "Locked out", false],
    ["other reply", { status: 0, token: "   " }, SIGN_IN_FAILED, false],
    ["bad challenge", challengeBody({ expires_in: 0 }), SIGN_IN_FAILED, false],
  ])("%s", async (_name, body, error, confirmed) => {
    const { flow, confirmation, success, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(body));
    expect(flow.state.error).toBe(error);
    expect(confirmation).toHaveBeenCalledTimes(confirmed ? 1 : 0);
    if (confirmed) expect(confirmation).toHaveBeenCalledWith("a@b.c");
    expect(success).not.toHaveBeenCalled();
    expect(flow.state.isSubmitting).toBe(false);
  });

  it("thrown failures: retryable ones offer Retry of the same step, client errors do not", async () => {
    const { flow, pending, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody()));
    flow.setCode(" 123456 ");
    flow.verify();
    expect(pending[0].args).toEqual(["ch-1", "totp", "123456"]);
    await answer({ error: new AccountApiError("x") });
    expect(flow.state).toMatchObject({ error: SIGN_IN_UNREACHABLE, retryAction: "verify" });
    flow.submit("a@b.c", "", true);
    expect(pending[0].op).toBe("verify");
    await answer({ error: new AccountApiError("x", ok({ error: "Invalid code" }, 401)) });
    expect(flow.state).toMatchObject({ error: "Invalid code", retryAction: null });
    expect(flow.state.challenge).not.toBeNull();
  });

  it("a failing completion shows the generic text without Retry", async () => {
    const { flow, success, answer } = setup();
    success.mockRejectedValueOnce("add_account failed");
    flow.login("a@b.c", "pw", true);
    await answer(ok({ status: 0, token: "t" }));
    expect(flow.state).toMatchObject({ error: SIGN_IN_UNREACHABLE, retryAction: null, isSubmitting: false });
  });

  it("a verify reply with a new challenge replaces the old one and its deadline", async () => {
    const { flow, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody({ expires_in: 5 })));
    flow.setCode("111111");
    flow.verify();
    await vi.advanceTimersByTimeAsync(3000);
    await answer(ok(challengeBody({ challenge_token: "ch-2", expires_in: 10 })));
    expect(flow.state.challenge?.token).toBe("ch-2");
    expect(flow.state.code).toBe("");
    await vi.advanceTimersByTimeAsync(5000);
    expect(flow.state.challenge).not.toBeNull();
    await vi.advanceTimersByTimeAsync(5000);
    expect(flow.state).toMatchObject({ challenge: null, error: VERIFICATION_EXPIRED });
  });
});

describe("LoginFlow two-factor methods", () => {
  it("switching to e-mail requests a code once per challenge; Resend always does", async () => {
    const { flow, pending, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody({ methods: ["totp", "email", "backup"] })));
    flow.changeMethod("email");
    expect(pending.map((p) => p.op)).toEqual(["email"]);
    expect(pending[0].args).toEqual(["ch-1"]);
    await answer(ok({ code: "two_factor_email_sent" }));
    expect(flow.state).toMatchObject({ method: "email", notice: EMAIL_CODE_SENT });
    flow.changeMethod("backup");
    expect(flow.state).toMatchObject({ method: "backup", notice: "" });
    flow.changeMethod("email");
    expect(pending).toHaveLength(0);
    flow.sendEmail();
    expect(pending.map((p) => p.op)).toEqual(["email"]);
  });

  it("a challenge that starts with e-mail sends no request; unknown methods are ignored", async () => {
    const { flow, pending, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody({ methods: ["email", "totp"], method: "email" })));
    flow.changeMethod("totp");
    flow.changeMethod("backup");
    expect(flow.state.method).toBe("totp");
    flow.changeMethod("email");
    expect(pending).toHaveLength(0);
  });

  it("after a retryable e-mail failure, submit sends the e-mail code again instead of verifying", async () => {
    const { flow, pending, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody({ methods: ["totp", "email"] })));
    flow.changeMethod("email");
    await answer({ error: new AccountApiError("x", ok({}, 503)) });
    expect(flow.state.retryAction).toBe("email");
    flow.setCode("123456");
    flow.submit("a@b.c", "", true);
    expect(pending.map((p) => p.op)).toEqual(["email"]);
  });
});

describe("LoginFlow guards", () => {
  it("one step at a time", async () => {
    const { flow, pending } = setup();
    flow.login("a@b.c", "pw", true);
    flow.login("a@b.c", "pw", true);
    expect(pending).toHaveLength(1);
  });

  it("the deadline restarts the flow and drops a reply still in flight, even a successful one", async () => {
    const { flow, success, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody({ expires_in: 1 })));
    flow.setCode("123456");
    flow.verify();
    await vi.advanceTimersByTimeAsync(1000);
    expect(flow.state).toMatchObject({ challenge: null, error: VERIFICATION_EXPIRED, isSubmitting: false });
    await answer(ok({ status: 0, token: "late" }));
    expect(success).not.toHaveBeenCalled();
    expect(flow.state.error).toBe(VERIFICATION_EXPIRED);
  });

  it("Back to login and unmounting drop late replies; a new login may start at once", async () => {
    const { flow, pending, success, answer } = setup();
    flow.login("a@b.c", "pw", true);
    flow.restart();
    flow.login("a@b.c", "pw2", false);
    expect(pending).toHaveLength(2);
    await answer(ok({ status: 0, token: "first" }));
    expect(success).not.toHaveBeenCalled();
    flow.dispose();
    await answer(ok({ status: 0, token: "second" }));
    expect(success).not.toHaveBeenCalled();
  });

  it("remember-me of the login is kept through the two-factor step", async () => {
    const { flow, success, answer } = setup();
    flow.login("a@b.c", "pw", true);
    await answer(ok(challengeBody()));
    flow.setCode("123456");
    flow.submit("ignored", "", false);
    await answer(ok({ status: 0, token: "t" }));
    expect(success).toHaveBeenCalledWith("a@b.c", "t", true);
  });
});
