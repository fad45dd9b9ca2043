// The root's end of every successful sign-in: store the account, make it active and forget that it needed a new
// sign-in. The session token is set afterwards by the active-account check, once it accepts the new token.
import { invoke } from "../ipc";
import type { AccountListChanges } from "../session/accountList";
import type { AccountRecord, SliceWriter } from "../state/rootState";

export interface SignInContext {
  /** The sign-in form's slice. */
  store: SliceWriter<"signin">;
  /** The session's list of stored accounts. */
  accounts: AccountListChanges;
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
  ctx.store.set({ rememberMe });
  ctx.accounts.add(record);
  ctx.activateAccount(record);
  ctx.store.set({ username });
  ctx.accounts.mark(username, { needsSignIn: false, awaitsConfirmation: false });
}
