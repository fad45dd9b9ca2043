// The state every screen of the interface draws from, its initial value and the records it holds. This folder is
// the bottom of the interface: it imports only the bridge's records and the account service's, never a screen.
import type { PolicyEntry } from "../account-service/accountService";
import type { GameExit, UpdateState } from "../ipc";
import { type Observable, type StateReader, type StateWriter, Store } from "./store";

/** The interface's form of a stored account; `rememberMe` is true when the stored token is not empty. */
export interface AccountRecord {
  username: string;
  token: string;
  rememberMe: boolean;
}

export interface GameEntry {
  slug: string;
  name: string;
  version: string;
  chunks_url: string;
  manifest_url: string;
}

export interface RootState {
  scale: number;
  offset: { x: number; y: number };
  accounts: AccountRecord[];
  activeAccount: AccountRecord | null;
  sessionToken: string;
  connectionError: string;
  gameListError: string;
  validating: boolean;
  retryInProgress: boolean;
  username: string;
  rememberMe: boolean;
  invalidatedAccounts: ReadonlySet<string>;
  confirmationAccounts: ReadonlySet<string>;
  initialCheckPending: boolean;
  initialLoadDone: boolean;
  streamerMode: boolean;
  aliases: ReadonlyMap<string, string>;
  gameRunning: boolean;
  /** How the game launched last ended, when it failed at once; null when none, once a game runs again, and once
   *  another channel or account is chosen. */
  gameClosed: GameExit | null;
  policies: PolicyEntry[];
  gamesList: GameEntry[];
  gamesLoaded: boolean;
  currentGame: string;
  updateState: UpdateState | null;
}

export const INITIAL_ROOT_STATE: RootState = {
  scale: 1,
  offset: { x: 0, y: 0 },
  accounts: [],
  activeAccount: null,
  sessionToken: "",
  connectionError: "",
  gameListError: "",
  validating: false,
  retryInProgress: false,
  username: "",
  rememberMe: false,
  invalidatedAccounts: new Set(),
  confirmationAccounts: new Set(),
  initialCheckPending: true,
  initialLoadDone: false,
  streamerMode: false,
  aliases: new Map(),
  gameRunning: false,
  gameClosed: null,
  policies: [],
  gamesList: [],
  gamesLoaded: false,
  currentGame: "",
  updateState: null,
};

/** Who writes which keys: every key has one owner, and each key is written only in its owner's folder. The root
 *  follows the whole store, writes its own slice and hands each feature the writer of its own; a feature that needs
 *  another slice changed calls a routine of that slice's owner, which the root gives it bound to the owner's
 *  writer. */
export const STATE_SLICES = {
  /** The surface's layout, the self-update state, the game's running flag and early end, and the root's own
   *  progress flags. */
  root: ["scale", "offset", "updateState", "gameRunning", "gameClosed", "retryInProgress", "initialLoadDone"],
  /** The stored accounts, the active one, and what the checks of the account service found out about them. */
  session: [
    "accounts",
    "activeAccount",
    "invalidatedAccounts",
    "confirmationAccounts",
    "sessionToken",
    "validating",
    "initialCheckPending",
    "connectionError",
    "policies",
  ],
  /** The sign-in form's address and remember-me choice. */
  signin: ["username", "rememberMe"],
  /** The game channels of the active account and the chosen one. */
  games: ["gamesList", "gamesLoaded", "gameListError", "currentGame"],
  /** Streamer mode and the account aliases it shows. */
  settings: ["streamerMode", "aliases"],
} as const satisfies Record<string, readonly (keyof RootState)[]>;

export type SliceName = keyof typeof STATE_SLICES;
export type SliceKey<N extends SliceName> = (typeof STATE_SLICES)[N][number];
/** What the owner of a slice is handed: the whole state to read, its own keys to write. */
export type SliceWriter<N extends SliceName> = StateWriter<RootState, SliceKey<N>>;
export type RootReader = StateReader<RootState>;

export type SliceWriters = { [N in SliceName]: SliceWriter<N> };

export function sliceWriters(store: Store<RootState>): SliceWriters {
  const writer = <N extends SliceName>(name: N): SliceWriter<N> => store.writer(STATE_SLICES[name]);
  return {
    root: writer("root"),
    session: writer("session"),
    signin: writer("signin"),
    games: writer("games"),
    settings: writer("settings"),
  };
}

/** A new store of the root state: anyone given `store` may read and follow it, but not write it; each slice's
 *  keys are written through that slice's writer alone. */
export function newRootStore(): { store: Observable<RootState>; slices: SliceWriters } {
  const store = new Store<RootState>({ ...INITIAL_ROOT_STATE });
  return { store, slices: sliceWriters(store) };
}

/** The retry of a lost connection shows as running while the active account is checked or the retry runs. */
export const retryingConnection = (s: Pick<RootState, "validating" | "retryInProgress">): boolean =>
  s.validating || s.retryInProgress;

/** The active account's e-mail address awaits confirmation. */
export const activeAwaitsConfirmation = (s: Pick<RootState, "activeAccount" | "confirmationAccounts">): boolean =>
  s.activeAccount !== null && s.confirmationAccounts.has(s.activeAccount.username);

/** Bookkeeping of the root that no screen renders. */
export interface RootRuntime {
  validationGeneration: number;
  launchValidationId: number | null;
  updateCheckInFlight: boolean;
  machineIdCache: string;
  machineIdRequest: Promise<string> | null;
  backgroundChecks: Set<string>;
  gameListRefreshCounter: number;
  mounted: boolean;
}

export function newRootRuntime(): RootRuntime {
  return {
    validationGeneration: 0,
    launchValidationId: null,
    updateCheckInFlight: false,
    machineIdCache: "",
    machineIdRequest: null,
    backgroundChecks: new Set(),
    gameListRefreshCounter: 0,
    mounted: true,
  };
}

export function withMember(set: ReadonlySet<string>, name: string, member: boolean): ReadonlySet<string> {
  if (set.has(name) === member) return set;
  const next = new Set(set);
  if (member) next.add(name);
  else next.delete(name);
  return next;
}
