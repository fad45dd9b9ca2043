// The state every screen of the interface draws from, its initial value and the records it holds. This folder is
// the bottom of the interface: it imports only the bridge's records and the account service's, never a screen.
import type { PolicyEntry } from "../account-service/accountService";
import type { UpdateState } from "../ipc";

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
  policies: [],
  gamesList: [],
  gamesLoaded: false,
  currentGame: "",
  updateState: null,
};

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
