// The root's handlers behind the account menu: switching the active account and logging it out. A log-out always
// needs the service's consent; only then is the account forgotten locally.
import { classifyAccountError, logout } from "../account-service/accountService";
import { invoke } from "../ipc";
import type { Store } from "../state/store";
import { type AccountRecord, type RootState, withMember } from "../state/rootState";

export interface AccountContext {
  store: Store<RootState>;
  activateAccount(account: AccountRecord | null): void;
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
  ctx.store.set({ username: record.username });
}

export async function logOutActiveAccount(ctx: AccountContext): Promise<void> {
  const active = ctx.store.get().activeAccount;
  if (!active) return;
  const username = active.username;
  try {
    await logout(active.token);
  } catch (error) {
    if (classifyAccountError(error).status === "reauthentication_required") {
      ctx.store.set((s) => ({ invalidatedAccounts: withMember(s.invalidatedAccounts, username, true) }));
    }
    throw error;
  }
  await invoke("remove_account", { username });
  ctx.store.set((s) => {
    const aliases = new Map(s.aliases);
    aliases.delete(username);
    return { accounts: s.accounts.filter((a) => a.username !== username), aliases };
  });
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
    ctx.store.set({ username: next.username });
  } else {
    ctx.activateAccount(null);
    ctx.store.set({ username: "", currentGame: "" });
  }
  ctx.store.set((s) => ({ confirmationAccounts: withMember(s.confirmationAccounts, username, false) }));
}
