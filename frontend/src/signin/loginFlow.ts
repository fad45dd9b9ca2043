// The sign-in state machine: credentials, then an optional two-factor step with its deadline. One step runs at a
// time; a reply is used only while the generation it started with is current, so restart, the deadline and
// unmounting drop whatever is still in flight.
import {
  AccountApiError,
  type AccountResponse,
  type JsonObject,
  type TwoFactorMethod,
  accountErrorData,
  isConfirmationRequired,
  isJsonObject,
  isRetryableAccountError,
  login as loginCall,
  sendTwoFactorEmail,
  verifyTwoFactor,
} from "../account-service/accountService";
import { OUTSIDE_TEXT_CHARS, capText } from "../news/origins";
import { Store } from "../state/store";

export type StepKind = "login" | "verify" | "email";

export interface TwoFactorChallenge {
  token: string;
  methods: TwoFactorMethod[];
  method: TwoFactorMethod;
  expiresAt: number;
}

export interface LoginFlowState {
  challenge: TwoFactorChallenge | null;
  method: TwoFactorMethod;
  code: string;
  error: string;
  notice: string;
  isSubmitting: boolean;
  retryAction: StepKind | null;
}

export const EMPTY_CREDENTIALS = "Please enter email and password.";
export const EMPTY_CODE = "Please enter your verification code.";
export const CONFIRM_EMAIL = "Confirm your email address to continue.";
export const VERIFICATION_EXPIRED = "Verification expired. Please sign in again.";
export const EMAIL_CODE_SENT = "A verification code has been sent to your email.";
export const SIGN_IN_FAILED = "Unable to sign in. Please try again.";
export const SIGN_IN_UNREACHABLE = "Unable to sign in. Check your connection and try again.";

const KNOWN_METHODS: readonly TwoFactorMethod[] = ["email", "totp", "backup"];

export function parseTwoFactorChallenge(body: unknown, now: number): TwoFactorChallenge | null {
  if (!isJsonObject(body) || body.code !== "two_factor_required") return null;
  const token = body.challenge_token;
  if (typeof token !== "string" || token === "") return null;
  const methods = Array.isArray(body.methods)
    ? body.methods.filter((m): m is TwoFactorMethod => KNOWN_METHODS.includes(m as TwoFactorMethod))
    : [];
  const method = body.method as TwoFactorMethod;
  if (typeof method !== "string" || !methods.includes(method)) return null;
  const expiresIn = body.expires_in;
  if (typeof expiresIn !== "number" || !Number.isFinite(expiresIn) || expiresIn <= 0) return null;
  return { token, methods, method, expiresAt: now + expiresIn * 1000 };
}

/** The text shown for a failed step: the service's own `error` for a client-side answer, else the generic one. */
export function signInErrorMessage(error: unknown): string {
  if (error instanceof AccountApiError && error.response) {
    const status = typeof error.response.status === "number" ? error.response.status : 500;
    const data = accountErrorData(error);
    if (status < 500 && data && typeof data.error === "string") return capText(data.error, OUTSIDE_TEXT_CHARS);
  }
  return SIGN_IN_UNREACHABLE;
}

function replyError(body: JsonObject, fallback: string): string {
  return typeof body.error === "string" && body.error !== "" ? capText(body.error, OUTSIDE_TEXT_CHARS) : fallback;
}

/** The interface's own version number, sent with every sign-in. */
export const INTERFACE_VERSION = 21;

export interface LoginFlowApi {
  login(email: string, password: string, version: number, rememberMe: boolean): Promise<AccountResponse>;
  verify(challengeToken: string, method: TwoFactorMethod, code: string): Promise<AccountResponse>;
  email(challengeToken: string): Promise<AccountResponse>;
}

export interface LoginFlowOptions {
  version: number;
  onLoginSuccess(email: string, token: string, rememberMe: boolean): Promise<void> | void;
  onConfirmationRequired?(email: string): void;
}

export interface LoginFlowEnv {
  api: LoginFlowApi;
  now(): number;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const defaultEnv = (): LoginFlowEnv => ({
  api: { login: loginCall, verify: verifyTwoFactor, email: sendTwoFactorEmail },
  now: () => Date.now(),
  setTimeout: (handler, ms) => globalThis.setTimeout(handler, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
});

export const INITIAL_LOGIN_FLOW_STATE: LoginFlowState = {
  challenge: null,
  method: "email",
  code: "",
  error: "",
  notice: "",
  isSubmitting: false,
  retryAction: null,
};

export class LoginFlow {
  private readonly store = new Store<LoginFlowState>(INITIAL_LOGIN_FLOW_STATE);
  private readonly env: LoginFlowEnv;
  private challengeEmail = "";
  private pendingRememberMe = false;
  private emailCodeSent = false;
  private flowGeneration = 0;
  private stepInFlight = false;
  private deadline: unknown = null;

  constructor(
    public options: LoginFlowOptions,
    env: Partial<LoginFlowEnv> = {},
  ) {
    this.env = { ...defaultEnv(), ...env };
  }

  get state(): LoginFlowState {
    return this.store.get();
  }

  subscribe = this.store.subscribe;
  getState = this.store.get;

  private set(patch: Partial<LoginFlowState>): void {
    if ("challenge" in patch && patch.challenge !== this.state.challenge) this.armDeadline(patch.challenge ?? null);
    this.store.set(patch);
  }

  private armDeadline(challenge: TwoFactorChallenge | null): void {
    if (this.deadline !== null) this.env.clearTimeout(this.deadline);
    this.deadline = null;
    if (!challenge) return;
    const delay = Math.max(0, challenge.expiresAt - this.env.now());
    this.deadline = this.env.setTimeout(() => {
      this.deadline = null;
      this.restart();
      this.set({ error: VERIFICATION_EXPIRED });
    }, delay);
  }

  setCode = (code: string): void => this.set({ code });

  login = (email: string, password: string, rememberMe: boolean): void => {
    if (this.stepInFlight) return;
    if (email === "" || password === "") {
      this.set({ error: EMPTY_CREDENTIALS });
      return;
    }
    this.pendingRememberMe = rememberMe;
    void this.runStep("login", email, () => this.env.api.login(email, password, this.options.version, rememberMe));
  };

  verify = (): void => {
    const { challenge, code, method } = this.state;
    if (!challenge || code.trim() === "") {
      this.set({ error: EMPTY_CODE });
      return;
    }
    void this.runStep("verify", this.challengeEmail, () => this.env.api.verify(challenge.token, method, code.trim()));
  };

  sendEmail = (): void => {
    const challenge = this.state.challenge;
    if (!challenge) return;
    void this.runStep("email", this.challengeEmail, () => this.env.api.email(challenge.token));
  };

  changeMethod = (method: TwoFactorMethod): void => {
    const challenge = this.state.challenge;
    if (this.stepInFlight || !challenge || !challenge.methods.includes(method)) return;
    this.set({ method, code: "", error: "", retryAction: null, notice: "" });
    if (method === "email" && !this.emailCodeSent) this.sendEmail();
  };

  /** The form's submit: repeats a failed e-mail request, else verifies the code, else signs in. */
  submit = (email: string, password: string, rememberMe: boolean): void => {
    if (this.state.retryAction === "email") this.sendEmail();
    else if (this.state.challenge) this.verify();
    else this.login(email, password, rememberMe);
  };

  restart = (): void => {
    this.flowGeneration += 1;
    this.stepInFlight = false;
    this.challengeEmail = "";
    this.pendingRememberMe = false;
    this.emailCodeSent = false;
    this.set({ isSubmitting: false, challenge: null, code: "", error: "", retryAction: null, notice: "" });
  };

  /** The host went away: late replies are dropped and the deadline stops. */
  dispose = (): void => {
    this.flowGeneration += 1;
    this.armDeadline(null);
  };

  private async runStep(kind: StepKind, email: string, send: () => Promise<AccountResponse>): Promise<void> {
    if (this.stepInFlight) return;
    this.stepInFlight = true;
    this.set({ isSubmitting: true, error: "", retryAction: null });
    const generation = ++this.flowGeneration;
    const current = () => this.flowGeneration === generation;
    try {
      const reply = await send();
      if (!current()) return;
      await this.readReply(reply.data as JsonObject, email);
    } catch (error) {
      if (current()) {
        this.set({ error: signInErrorMessage(error), retryAction: isRetryableAccountError(error) ? kind : null });
      }
    } finally {
      if (current()) {
        this.stepInFlight = false;
        this.set({ isSubmitting: false });
      }
    }
  }

  private async readReply(body: JsonObject, email: string): Promise<void> {
    if (body.status === 0 && typeof body.token === "string" && body.token.trim() !== "") {
      const rememberMe = this.pendingRememberMe;
      this.challengeEmail = "";
      this.pendingRememberMe = false;
      this.set({ challenge: null, code: "", notice: "" });
      await this.options.onLoginSuccess(email, body.token, rememberMe);
      return;
    }
    if (isConfirmationRequired(body)) {
      this.restart();
      this.options.onConfirmationRequired?.(email);
      this.set({ error: CONFIRM_EMAIL });
      return;
    }
    if (body.code === "two_factor_expired") {
      this.restart();
      this.set({ error: replyError(body, VERIFICATION_EXPIRED) });
      return;
    }
    if (body.code === "two_factor_email_sent") {
      this.emailCodeSent = true;
      this.set({ method: "email", code: "", notice: EMAIL_CODE_SENT });
      return;
    }
    const challenge = parseTwoFactorChallenge(body, this.env.now());
    if (challenge) {
      this.challengeEmail = email;
      this.emailCodeSent = challenge.method === "email";
      this.set({ challenge, method: challenge.method, code: "", notice: "" });
      return;
    }
    this.set({ error: replyError(body, SIGN_IN_FAILED) });
  }
}
