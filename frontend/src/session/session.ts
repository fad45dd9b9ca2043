// The session's slice: the stored accounts read at start-up, the active one, whether it may be used, renewal of its
// token, adoption of renewed tokens without ever overwriting a newer stored one, background checks of the other
// accounts, the pending policies and the check made right before a launch. Every routine re-reads the live state
// after each wait and drops stale results.
import {
  type AccountCheckResult,
  type PolicyEntry,
  checkPlay,
  classifyAccountCall,
  classifyAccountError,
  exchangeToken,
  fetchAccount,
  fetchPendingPolicies,
} from "../account-service/accountService";
import { type DatabaseValues, invoke } from "../ipc";
import type { AccountRecord, RootRuntime, RootState, SliceWriter } from "../state/rootState";
import { markedSets, toAccountRecord } from "./accountList";
import { needsTokenRenewal } from "./tokenExpiry";

export const ACCOUNT_CHANGED_MESSAGE = "The active account changed or is being checked. Please try again.";
const LOAD_ACCOUNTS_FAILED = "Unable to load saved accounts. Please try again.";

export interface SessionContext {
  store: SliceWriter<"session">;
  rt: RootRuntime;
  requestMachineId(): Promise<string>;
  now(): number;
}

/** Reads the stored accounts at start-up and marks those stored without a token. The stored settings and the
 *  active account go to `adopt`, which makes that account active; a failed read shows as a connection error. */
export async function loadStoredAccounts(
  ctx: SessionContext,
  adopt: (database: DatabaseValues, active: AccountRecord | null) => void,
): Promise<void> {
  ctx.store.set({ validating: true });
  try {
    const [database, stored, active] = await Promise.all([
      invoke("load_database"),
      invoke("load_accounts"),
      invoke("get_active_account"),
    ]);
    if (!ctx.rt.mounted) return;
    const accounts = stored.map(toAccountRecord);
    const invalidatedAccounts = new Set(accounts.filter((a) => a.token === "").map((a) => a.username));
    ctx.store.set({ accounts, invalidatedAccounts });
    const activeRecord = active ? toAccountRecord(active) : null;
    adopt(database, activeRecord);
    if (!activeRecord || activeRecord.token === "") ctx.store.set({ initialCheckPending: false });
  } catch {
    if (!ctx.rt.mounted) return;
    ctx.store.set({ connectionError: LOAD_ACCOUNTS_FAILED, initialCheckPending: false });
  } finally {
    if (ctx.rt.mounted) ctx.store.set({ validating: false });
  }
}

/** Makes `account` the active one. Its session token waits for the check that the change of account starts, and a
 *  check still running for the previous one is dropped. */
export function activateAccount(ctx: SessionContext, account: AccountRecord | null): void {
  ctx.rt.validationGeneration += 1;
  ctx.store.set({
    activeAccount: account,
    sessionToken: "",
    connectionError: "",
    validating: account !== null && account.token !== "",
  });
}

/** The device id sent with the launch check: asked of the back end once, shared by concurrent callers, and asked
 *  again while the answer is empty. */
export function requestMachineId(rt: RootRuntime): Promise<string> {
  if (rt.machineIdCache !== "") return Promise.resolve(rt.machineIdCache);
  if (rt.machineIdRequest) return rt.machineIdRequest;
  const request = invoke("get_machine_id")
    .then((id) => {
      const trimmed = typeof id === "string" ? id.trim() : "";
      rt.machineIdCache = trimmed;
      return trimmed;
    })
    .catch((error) => {
      console.warn("Machine ID lookup failed; continuing without device_id", error);
      return "";
    })
    .finally(() => {
      rt.machineIdRequest = null;
    });
  rt.machineIdRequest = request;
  return request;
}

function isStillActive(ctx: SessionContext, account: AccountRecord): boolean {
  const active = ctx.store.get().activeAccount;
  return active !== null && active.username === account.username && active.token === account.token;
}

function listHolds(ctx: SessionContext, username: string, token: string): boolean {
  return ctx.store.get().accounts.some((a) => a.username === username && a.token === token);
}

export async function validateStoredToken(token: string): Promise<AccountCheckResult> {
  if (token === "") return { status: "reauthentication_required" };
  const result = await classifyAccountCall(() => fetchAccount(token), true);
  if (result.status !== "reauthentication_required") return { ...result, token };
  try {
    const renewed = await exchangeToken(token);
    return { status: "valid", token: renewed };
  } catch (error) {
    return classifyAccountError(error);
  }
}

export async function persistRotatedToken(account: AccountRecord, newToken: string): Promise<boolean> {
  if (!account.rememberMe) return true;
  const answer = await invoke("rotate_account_token", {
    username: account.username,
    previousToken: account.token,
    token: newToken,
  });
  return answer === true;
}

export async function adoptRotatedToken(
  ctx: SessionContext,
  account: AccountRecord,
  newToken: string,
): Promise<boolean> {
  if (newToken === account.token) return true;
  if (!listHolds(ctx, account.username, account.token)) return false;
  try {
    if (!(await persistRotatedToken(account, newToken))) return false;
  } catch {
    console.warn("Unable to persist the rotated account token");
  }
  if (!listHolds(ctx, account.username, account.token)) return false;
  ctx.store.set((s) => {
    const accounts = s.accounts.map((a) => (a.username === account.username ? { ...a, token: newToken } : a));
    const active = s.activeAccount;
    const stillActive = active !== null && active.username === account.username && active.token === account.token;
    return stillActive ? { accounts, activeAccount: { ...active, token: newToken } } : { accounts };
  });
  return true;
}

/** The two account sets after a check of `username` that reached the service. */
function flagsAfterCheck(s: RootState, username: string, status: AccountCheckResult["status"]) {
  return markedSets(s, username, {
    needsSignIn: status === "reauthentication_required",
    awaitsConfirmation: status === "confirmation_required",
  });
}

export function recordAccountCheck(ctx: SessionContext, account: AccountRecord, result: AccountCheckResult): void {
  if (result.status === "unavailable") {
    ctx.store.set({ connectionError: result.message ?? "" });
    return;
  }
  ctx.store.set((s) => ({ connectionError: "", ...flagsAfterCheck(s, account.username, result.status) }));
}

export async function validateActiveAccount(ctx: SessionContext): Promise<boolean> {
  const account = ctx.store.get().activeAccount;
  if (!account) return false;
  const generation = ++ctx.rt.validationGeneration;
  const current = () => ctx.rt.validationGeneration === generation;
  ctx.store.set({ validating: true });
  try {
    const result = await validateStoredToken(account.token);
    if (!current() || !isStillActive(ctx, account)) return false;
    recordAccountCheck(ctx, account, result);
    let usable = false;
    if (result.status === "valid" || result.status === "confirmation_required") {
      const token = result.token ?? account.token;
      const adopted = await adoptRotatedToken(ctx, account, token);
      if (adopted && current()) {
        ctx.store.set({ sessionToken: token });
        usable = true;
      }
    } else if (result.status === "reauthentication_required") {
      ctx.store.set({ sessionToken: "" });
    }
    void checkOtherAccounts(ctx, account.username);
    return usable;
  } finally {
    if (current()) ctx.store.set({ initialCheckPending: false, validating: false });
  }
}

export async function checkOtherAccounts(ctx: SessionContext, activeUsername: string): Promise<void> {
  const others = ctx.store.get().accounts.filter((a) => a.username !== activeUsername && a.token !== "");
  await Promise.all(
    others.map(async (account) => {
      if (ctx.rt.backgroundChecks.has(account.username)) return;
      ctx.rt.backgroundChecks.add(account.username);
      try {
        const result = await validateStoredToken(account.token);
        if (!listHolds(ctx, account.username, account.token) || result.status === "unavailable") return;
        ctx.store.set((s) => flagsAfterCheck(s, account.username, result.status));
        if (result.status === "valid" && result.token) await adoptRotatedToken(ctx, account, result.token);
      } finally {
        ctx.rt.backgroundChecks.delete(account.username);
      }
    }),
  );
}

/** Renews a token; none when the call fails or the service hands back the same token. */
export async function renewToken(token: string): Promise<string | null> {
  try {
    const renewed = await exchangeToken(token);
    return renewed === token ? null : renewed;
  } catch {
    return null;
  }
}

export async function loadPendingPolicies(ctx: SessionContext, token: string): Promise<PolicyEntry[] | null> {
  try {
    const policies = await fetchPendingPolicies(token);
    if (ctx.store.get().activeAccount?.token === token) ctx.store.set({ policies });
    return policies;
  } catch {
    return null;
  }
}

/** The policies still to accept, as the policy dialog last saw them; none hides the dialog. */
export function setPolicies(ctx: SessionContext, policies: PolicyEntry[]): void {
  ctx.store.set({ policies });
}

/** Asks the service again for the active account's pending policies. */
export function reloadPolicies(ctx: SessionContext): void {
  const token = ctx.store.get().activeAccount?.token ?? "";
  if (token !== "") void loadPendingPolicies(ctx, token);
}

export function rejectSession(ctx: SessionContext): void {
  ctx.store.set({ policies: [] });
  const active = ctx.store.get().activeAccount;
  if (active) {
    recordAccountCheck(ctx, active, { status: "reauthentication_required" });
    ctx.store.set({ sessionToken: "" });
  }
}

export async function validateSessionForLaunch(ctx: SessionContext): Promise<AccountCheckResult> {
  const account = ctx.store.get().activeAccount;
  if (!account || account.token === "") return { status: "reauthentication_required" };
  const generation = ++ctx.rt.validationGeneration;
  const current = () => ctx.rt.validationGeneration === generation;
  ctx.rt.launchValidationId = generation;
  const changed: AccountCheckResult = { status: "unavailable", message: ACCOUNT_CHANGED_MESSAGE };
  try {
    const deviceId = await ctx.requestMachineId();
    const result = await classifyAccountCall(() => checkPlay(account.token, deviceId));
    if (!current() || !isStillActive(ctx, account)) return changed;
    recordAccountCheck(ctx, account, result);
    if (result.status !== "valid") return result;
    let launchToken = account.token;
    if (needsTokenRenewal(launchToken, ctx.now())) {
      const renewed = await renewToken(launchToken);
      if (!current() || !isStillActive(ctx, account)) return changed;
      if (renewed !== null && (await adoptRotatedToken(ctx, account, renewed))) {
        launchToken = renewed;
        ctx.store.set({ sessionToken: renewed });
      }
    }
    const pending = await loadPendingPolicies(ctx, launchToken);
    if (pending && pending.length > 0) return { status: "policy_acceptance_required" };
    return { status: "valid", token: launchToken };
  } finally {
    if (ctx.rt.launchValidationId === generation) ctx.rt.launchValidationId = null;
    if (current()) ctx.store.set({ validating: false, initialCheckPending: false });
  }
}
