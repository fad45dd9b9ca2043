// The records the back end sends, as its JSON writes them: command answers and event payloads. The samples in
// tests/golden/ at the top of the repository are written by the back end's own code; wire.test.ts reads each of
// them through the readers of this interface, so a change on one side alone fails a test.

/** Any JSON value. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

// ---- game state: answered by get_game_state, sent with game_state_changed ----

export interface DownloadProgress {
  bytesCurrent: number;
  bytesTotal: number;
  bytesSaved: number;
  /** Bytes per second; null when the back end has no finite figure. */
  speed: number | null;
}

export interface AssemblyProgress {
  filesCurrent: number;
  filesTotal: number;
  bytesCurrent: number;
  bytesTotal: number;
}

export type ScanProgress =
  | { status: "FetchingManifest" }
  | { status: "ValidatingFiles"; files_checked: number; files_total: number }
  | { status: "PlanningWork" };

export type PatchPhase =
  | { phase: "Scanning"; progress: ScanProgress }
  | { phase: "Processing"; download: DownloadProgress; assembly: AssemblyProgress }
  | { phase: "Cancelling" };

export type GameState =
  | { type: "NotInstalled" }
  | { type: "Ready"; data: { version: string } }
  | { type: "Patching"; data: { phase: PatchPhase } }
  | { type: "Error"; data: { message: string; can_retry: boolean } }
  | { type: "PreparingRuntime"; data: { message: string } };

// ---- the end of the game started last: answered by get_game_exit (null while it runs or before a launch) ----

export interface GameExit {
  /** How it ended, as the log says it: "exit status: 4", "signal: 9 (SIGKILL)". */
  status: string;
  success: boolean;
  /** It ended within the first seconds after it was started. */
  early: boolean;
}

// ---- the launcher's own update: sent with update_state ----

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export type UpdateState =
  | { status: "Checking" }
  | { status: "Available"; version: string }
  | { status: "Downloading"; progress: UpdateProgress }
  | { status: "Ready" }
  | { status: "Error"; message: string }
  | { status: "NoUpdate" };

// ---- settings and stored accounts ----

/** The settings the interface reads at start (load_database). */
export interface DatabaseValues {
  remember: boolean;
  username: string;
  token: string;
  current_game: string;
}

/** A stored account; the token is empty when the account was not remembered. */
export interface StoredAccount {
  username: string;
  token: string;
}

/** [username, alias] */
export type AliasPair = [string, string];

// ---- the account service, reached through account_http_request ----

export type TwoFactorMethod = "email" | "totp" | "backup";

export type AccountRequest =
  | { operation: "login"; email: string; password: string; version: number; remember_me: boolean }
  | { operation: "verify"; challenge_token: string; method: TwoFactorMethod; code: string }
  | { operation: "email"; challenge_token: string }
  | { operation: "logout"; token: string }
  | { operation: "exchange"; token: string }
  | { operation: "me"; token: string }
  | { operation: "play"; token: string; device_id?: string }
  | { operation: "game_versions"; token: string }
  | { operation: "pending_policies"; token: string }
  | { operation: "accept_policy"; token: string; policy_version_id: number };

/** Every HTTP reply of the service: its status and its body as parsed (null when not JSON). */
export interface AccountResponse {
  status: number;
  data: Json;
}

/** The command's error when no reply came. */
export interface AccountTransportError {
  kind: string;
  message: string;
}
