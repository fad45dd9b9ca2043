// The game state as the back end sends it with `game_state_changed` and answers from `get_game_state`.

export interface DownloadProgress {
  bytesCurrent: number;
  bytesTotal: number;
  bytesSaved: number;
  speed: number;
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
