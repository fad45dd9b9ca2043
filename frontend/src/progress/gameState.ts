// The game state as the back end sends it with `game_state_changed` and answers from `get_game_state`; the
// records themselves are kept with the other wire records in ipc/wire.ts.
export type { AssemblyProgress, DownloadProgress, GameState, PatchPhase, ScanProgress } from "../ipc/wire";
