// The root's handlers behind the account menu: switching the active account and logging it out. A log-out always
// needs the service's consent; only then is the account forgotten locally.
import { classifyAccountError, logout } from "../account-service/accountService";
import { invoke } from "../ipc";
import type { AccountListChanges } from "../session/accountList";
import type { AccountRecord, RootReader } from "../state/rootState";

/** The menu owns no part of the state: it reads it and asks the owners of the parts it changes. */
export interface AccountContext {
  store: RootReader;
  /** The session's list of stored accounts. */
  accounts: AccountListChanges;
  activateAccount(account: AccountRecord | null): void;
  /** Fills the sign-in form's address. */
  setUsername(username: string): void;
  setCurrentGame(slug: string): void;
  forgetAlias(username: string): void;
}

export async function switchAccount(ctx: AccountContext, username: string): Promise<void> {
  const record = ctx.store.get().accounts.find((a) => a.username === username);
  if (!record) return;
  try {
    await invoke("set_active_account", { username });
  } catch (error) {
    console.error("Failed to switch account:", error);
    return;
  }
  ctx.activateAccount(record);
  ctx.setUsername(record.username);
}

export async function logOutActiveAccount(ctx: AccountContext): Promise<void> {
  const active = ctx.store.get().activeAccount;
  if (!active) return;
  const username = active.username;
  try {
    await logout(active.token);
  } catch (error) {
    if (classifyAccountError(error).status === "reauthentication_required") {
      ctx.accounts.mark(username, { needsSignIn: true });
    }
    throw error;
  }
  await invoke("remove_account", { username });
  ctx.accounts.remove(username);
  ctx.forgetAlias(username);
  const next = ctx.store.get().accounts[0];
  if (next) {
    try {
      await invoke("set_active_account", { username: next.username });
    } catch (error) {
      // The removed account must not stay active in memory; storage simply has no active account until the
      // next switch or sign-in.
      console.error("Failed to store the next active account:", error);
    }
    ctx.activateAccount(next);
    ctx.setUsername(next.username);
  } else {
    ctx.activateAccount(null);
    ctx.setUsername("");
    ctx.setCurrentGame("");
  }
  ctx.accounts.mark(username, { awaitsConfirmation: false });
}
