// The changes to the stored accounts that signing in and the account menu ask for. The list belongs to the session,
// whose checks and token rotation keep it; the root hands these routines, bound to the session's writer, to the
// features that add, remove or mark an account.
import type { StoredAccount } from "../ipc";
import { type AccountRecord, type RootState, type SliceWriter, withMember } from "../state/rootState";

/** The interface's form of a stored account: remember-me is on exactly when storage holds its token. */
export function toAccountRecord(account: StoredAccount): AccountRecord {
  return { username: account.username, token: account.token, rememberMe: account.token !== "" };
}

export interface AccountMarks {
  /** The account's token is empty or was rejected: it must sign in again. */
  needsSignIn?: boolean;
  /** The account's e-mail address awaits confirmation. */
  awaitsConfirmation?: boolean;
}

export interface AccountListChanges {
  /** Puts the account last in the list, in place of a record of the same username. */
  add(record: AccountRecord): void;
  remove(username: string): void;
  /** Sets the marks given and leaves the others as they are. */
  mark(username: string, marks: AccountMarks): void;
}

/** The two sets of marked accounts with the given marks of `username` set. */
export function markedSets(s: RootState, username: string, marks: AccountMarks) {
  const set = (members: ReadonlySet<string>, member: boolean | undefined) =>
    member === undefined ? members : withMember(members, username, member);
  return {
    invalidatedAccounts: set(s.invalidatedAccounts, marks.needsSignIn),
    confirmationAccounts: set(s.confirmationAccounts, marks.awaitsConfirmation),
  };
}

export function accountListChanges(store: SliceWriter<"session">): AccountListChanges {
  return {
    add: (record) =>
      store.set((s) => ({ accounts: [...s.accounts.filter((a) => a.username !== record.username), record] })),
    remove: (username) => store.set((s) => ({ accounts: s.accounts.filter((a) => a.username !== username) })),
    mark: (username, marks) => store.set((s) => markedSets(s, username, marks)),
  };
}
