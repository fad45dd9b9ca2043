// The root's end of every successful sign-in: store the account, make it active and forget that it needed a new
// sign-in. The session token is set afterwards by the active-account check, once it accepts the new token.
import { invoke } from "../ipc";
import type { Store } from "../state/store";
import { type AccountRecord, type RootState, withMember } from "../state/rootState";

export interface SignInContext {
  store: Store<RootState>;
  activateAccount(account: AccountRecord | null): void;
}

export async function completeSignIn(
  ctx: SignInContext,
  username: string,
  token: string,
  rememberMe: boolean,
): Promise<void> {
  const record: AccountRecord = { username, token, rememberMe };
  // Without remember-me the stored row keeps an empty token: the token lives only in this run's memory.
  await invoke("add_account", { username, token: rememberMe ? token : "" });
  await invoke("set_active_account", { username });
  await invoke("save_variable", { variable: "remember", value: rememberMe ? "true" : "false" });
  ctx.store.set((s) => ({
    rememberMe,
    accounts: [...s.accounts.filter((a) => a.username !== username), record],
  }));
  ctx.activateAccount(record);
  ctx.store.set((s) => ({
    username,
    invalidatedAccounts: withMember(s.invalidatedAccounts, username, false),
    confirmationAccounts: withMember(s.confirmationAccounts, username, false),
  }));
}
