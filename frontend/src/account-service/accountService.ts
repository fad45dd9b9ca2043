// The interface's side of the account service: one command per operation, and the reduction of every reply or
// failure to one of a few outcomes that the session, sign-in, policy and game-list code act on.
import { invoke } from "../ipc";
import type { AccountRequest, AccountResponse, Json, JsonObject, TwoFactorMethod } from "../ipc/wire";

export type { AccountRequest, AccountResponse, Json, JsonObject, TwoFactorMethod } from "../ipc/wire";

export const ACCOUNT_SERVICE_CONNECTION_MESSAGE =
  "Unable to connect to the account service. Check your connection and try again.";

export class AccountApiError extends Error {
  readonly response?: AccountResponse;
  constructor(message: string, response?: AccountResponse) {
    super(message);
    this.name = "AccountApiError";
    this.response = response;
  }
}

export type AccountCheckStatus =
  | "valid"
  | "confirmation_required"
  | "reauthentication_required"
  | "unavailable"
  | "policy_acceptance_required";

export interface AccountCheckResult {
  status: AccountCheckStatus;
  message?: string;
  token?: string;
}

const REAUTH_CODES = new Set([
  "reauthentication_required",
  "invalid_token",
  "token_expired",
  "session_expired",
  "session_revoked",
  "two_factor_required",
]);

export function isJsonObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

function isClientError(status: number): boolean {
  return status >= 400 && status <= 499;
}

/** Statuses that say the service is not answering properly, whatever the body claims. */
function isUnavailableStatus(status: number): boolean {
  return status >= 500 || status < 200 || (status >= 300 && status <= 399) || status === 408 || status === 429;
}

export async function callAccountService(
  request: AccountRequest,
  acceptClientErrors = false,
): Promise<AccountResponse> {
  let reply: AccountResponse;
  try {
    reply = await invoke("account_http_request", { request });
  } catch {
    throw new AccountApiError(ACCOUNT_SERVICE_CONNECTION_MESSAGE);
  }
  if (!isJsonObject(reply) || typeof reply.status !== "number") {
    throw new AccountApiError(ACCOUNT_SERVICE_CONNECTION_MESSAGE);
  }
  if (!isSuccess(reply.status) && !(acceptClientErrors && isClientError(reply.status))) {
    throw new AccountApiError(ACCOUNT_SERVICE_CONNECTION_MESSAGE, reply);
  }
  if (!isJsonObject(reply.data)) {
    throw new AccountApiError(ACCOUNT_SERVICE_CONNECTION_MESSAGE, reply);
  }
  return reply;
}

export function isConfirmationRequired(body: unknown): boolean {
  if (!isJsonObject(body)) return false;
  return body.status === 5 || body.code === "account_confirmation_required";
}

export function isReauthenticationRequired(body: unknown): boolean {
  if (!isJsonObject(body)) return false;
  return body.status === 1 || body.status === 4 || (typeof body.code === "string" && REAUTH_CODES.has(body.code));
}

function unavailable(): AccountCheckResult {
  return { status: "unavailable", message: ACCOUNT_SERVICE_CONNECTION_MESSAGE };
}

function isBlank(value: Json | undefined): boolean {
  return value === undefined || value === null || value === false || value === 0 || value === "";
}

export function classifyAccountResponse(reply: AccountResponse, lenient = false): AccountCheckResult {
  const body: JsonObject = isJsonObject(reply.data) ? reply.data : {};
  const status = reply.status;
  if (isUnavailableStatus(status)) return unavailable();
  if (isConfirmationRequired(body)) return { status: "confirmation_required" };
  if (status === 401 || status === 403 || isReauthenticationRequired(body)) {
    return { status: "reauthentication_required" };
  }
  if (isSuccess(status)) {
    if (body.status === 0) return { status: "valid" };
    const readsAsAccount =
      lenient && !("status" in body) && isBlank(body.error) && isBlank(body.code) && Object.keys(body).length > 0;
    if (readsAsAccount) return { status: "valid" };
  }
  return unavailable();
}

export function classifyAccountError(error: unknown): AccountCheckResult {
  if (error instanceof AccountApiError && error.response) {
    const result = classifyAccountResponse(error.response);
    if (result.status !== "valid") return result;
  }
  return unavailable();
}

export async function classifyAccountCall(
  call: Promise<AccountResponse> | (() => Promise<AccountResponse>),
  lenient = false,
): Promise<AccountCheckResult> {
  try {
    const reply = await (typeof call === "function" ? call() : call);
    return classifyAccountResponse(reply, lenient);
  } catch (error) {
    return classifyAccountError(error);
  }
}

export function isRetryableAccountError(error: unknown): boolean {
  if (!(error instanceof AccountApiError)) return false;
  if (!error.response) return true;
  const status = error.response.status;
  return status >= 500 || status === 408 || status === 429 || (status >= 200 && status <= 399);
}

export function accountErrorData(error: unknown): JsonObject | undefined {
  if (error instanceof AccountApiError && error.response && isJsonObject(error.response.data)) {
    return error.response.data;
  }
  return undefined;
}

// ---- one call per operation ----

export function login(email: string, password: string, version: number, rememberMe: boolean) {
  return callAccountService({ operation: "login", email, password, version, remember_me: rememberMe }, true);
}

export function verifyTwoFactor(challengeToken: string, method: TwoFactorMethod, code: string) {
  return callAccountService(
    { operation: "verify", challenge_token: challengeToken, method, code: code.trim() },
    true,
  );
}

export function sendTwoFactorEmail(challengeToken: string) {
  return callAccountService({ operation: "email", challenge_token: challengeToken }, true);
}

export function fetchAccount(token: string) {
  return callAccountService({ operation: "me", token });
}

export function checkPlay(token: string, deviceId: string) {
  const request: AccountRequest = { operation: "play", token };
  const trimmed = deviceId.trim();
  if (trimmed !== "") request.device_id = trimmed;
  return callAccountService(request);
}

export function fetchGameVersions(token: string) {
  return callAccountService({ operation: "game_versions", token });
}

/** Renews a token; answers the new token exactly as the service sent it. */
export async function exchangeToken(token: string): Promise<string> {
  const reply = await callAccountService({ operation: "exchange", token });
  const body = reply.data as JsonObject;
  if (body.status === 0 && typeof body.token === "string" && body.token.trim() !== "") return body.token;
  throw new AccountApiError("Unable to restore your session.", reply);
}

export const LOGOUT_REAUTH_MESSAGE = "Sign in again before removing this account.";
export const LOGOUT_FAILED_MESSAGE = "Unable to log out. Please try again.";

export async function logout(token: string): Promise<void> {
  let reply: AccountResponse;
  try {
    reply = await callAccountService({ operation: "logout", token }, true);
  } catch (error) {
    if (error instanceof AccountApiError && error.response && [401, 403].includes(error.response.status)) {
      throw new AccountApiError(LOGOUT_REAUTH_MESSAGE, error.response);
    }
    throw error;
  }
  if (reply.status === 401 || reply.status === 403 || isReauthenticationRequired(reply.data)) {
    throw new AccountApiError(LOGOUT_REAUTH_MESSAGE, reply);
  }
  if (reply.status !== 200 || (reply.data as JsonObject).status !== 0) throw new Error(LOGOUT_FAILED_MESSAGE);
}

/** A policy version the account has to accept. */
export interface PolicyEntry {
  type: string;
  label: string;
  policy_version_id: number;
  content_html: string;
}

/** The policy entries of a reply body that carry all four fields with their types, in the order received. */
export function readValidPolicies(body: unknown): PolicyEntry[] {
  if (!isJsonObject(body) || !Array.isArray(body.policies)) return [];
  return body.policies.filter(
    (p): p is Json & PolicyEntry =>
      isJsonObject(p) &&
      typeof p.type === "string" &&
      typeof p.label === "string" &&
      typeof p.policy_version_id === "number" &&
      typeof p.content_html === "string",
  ) as PolicyEntry[];
}

export async function fetchPendingPolicies(token: string): Promise<PolicyEntry[]> {
  const reply = await callAccountService({ operation: "pending_policies", token });
  const body = reply.data as JsonObject;
  if (body.status !== 0) throw new AccountApiError("Unable to load policy updates.", reply);
  return readValidPolicies(body);
}

export type AcceptPolicyOutcome =
  | { outcome: "accepted"; policies: PolicyEntry[] }
  | { outcome: "stale" }
  | { outcome: "rejected" };

export async function acceptPolicy(token: string, policyVersionId: number): Promise<AcceptPolicyOutcome> {
  const reply = await callAccountService({ operation: "accept_policy", token, policy_version_id: policyVersionId });
  const body = reply.data as JsonObject;
  if (body.status === 0) return { outcome: "accepted", policies: readValidPolicies(body) };
  if (body.status === 6) return { outcome: "stale" };
  if (isReauthenticationRequired(body)) return { outcome: "rejected" };
  throw new AccountApiError("Unable to record your acceptance. Please try again.", reply);
}
