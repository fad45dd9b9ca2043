// The game action panel's logic without its drawing: it follows the process-wide game state, starts and cancels
// patch runs, verifies the installed version once per page and runs the Play sequence. Every wait is followed by a
// generation check, so Cancel, a change of token, slug or version, and the panel's end stop a Play in flight.
import type { AccountCheckResult } from "../account-service/accountService";
import { type Invoke, invoke as ipcInvoke, listen as ipcListen, openLogDir, type Unlisten } from "../ipc";
import type { GameExit, GameState } from "../ipc/wire";
import { type TimeLeftEstimate, newTimeLeftEstimate, updateTimeLeft } from "../progress/timeLeft";
import type { GameEntry } from "../state/rootState";
import { Store } from "../state/store";
import { InstallVerifier, isReadyWith, pageVerifier, patchArgs } from "./verification";

export const OPERATION_FAILED = "Operation failed. Please try again.";

export interface PanelInputs {
  token: string;
  game: GameEntry;
  remoteVersion: string;
  checkLatestVersion: (slug: string) => Promise<string | null>;
  onRepairCompleteCheck: () => void;
  validateSessionForLaunch: () => Promise<AccountCheckResult>;
  /** Asks the root whether the game runs now; when it does, the game-running screen replaces the main view, and
   *  when it has already ended, the root records how (`gameClosed`). */
  confirmGameRunning: () => Promise<boolean>;
  /** The root's record of the game launched last when it failed at once, however the root noticed its end; null
   *  when none. A panel shows each record once, after its verification. */
  gameClosed: GameExit | null;
}

/** The panel's error line; `opensLogs` when it comes with Open Logs (the game closed right away). */
export interface PanelError {
  text: string;
  opensLogs: boolean;
}

export interface PanelState {
  shown: GameState;
  checking: boolean;
  validated: boolean;
  cancelRequested: boolean;
  error: PanelError | null;
  launching: boolean;
  launchUnavailable: boolean;
  /** A run is still going that the panel no longer shows (after a forced reset): no new run may start. */
  runStillGoing: boolean;
  timeLeft: number;
}

export interface PanelEnv {
  invoke: Invoke;
  listen: (name: "game_state_changed", handler: (payload: GameState) => void) => Promise<Unlisten>;
  verifier: InstallVerifier;
  now: () => number;
}

/** The error line for a game that failed within its first seconds; null for any other end (a short run that
 *  ended well included). */
/** The root's records of a failed end that a panel has shown: each is shown once, by the first panel that reads
 *  it, and not again by a panel made later for the same channel (a new version, a screen that came back). */
const shownGameEnds = new WeakSet<GameExit>();

export function gameClosedMessage(exit: GameExit | null): string | null {
  if (exit === null || !exit.early || exit.success) return null;
  return `The game closed right away (${exit.status}). Open Logs to see why.`;
}

export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (typeof failure === "object" && failure !== null) return String(failure);
  return OPERATION_FAILED;
}

/** An error line without Open Logs; none for an empty text. */
function plainError(text: string): PanelError | null {
  return text === "" ? null : { text, opensLogs: false };
}

const defaultEnv = (): PanelEnv => ({
  invoke: ipcInvoke,
  listen: (name, handler) => ipcListen(name, handler),
  verifier: pageVerifier,
  now: () => performance.now(),
});

const INITIAL_PANEL_STATE: PanelState = {
  shown: { type: "NotInstalled" },
  checking: true,
  validated: false,
  cancelRequested: false,
  error: null,
  launching: false,
  launchUnavailable: false,
  runStillGoing: false,
  timeLeft: 0,
};

export class GamePanelModel {
  private readonly store = new Store<PanelState>(INITIAL_PANEL_STATE);
  private readonly env: PanelEnv;
  private generation = 0;
  private tokenGeneration = 0;
  private repairPending = false;
  private ignorePatching = false;
  private estimate: TimeLeftEstimate;
  private unlisten: Unlisten | null = null;
  private started = 0;
  /** The root's record of a failed game that this panel has shown (or found empty) last. */

  constructor(
    public inputs: PanelInputs,
    env: Partial<PanelEnv> = {},
  ) {
    this.env = { ...defaultEnv(), ...env };
    this.estimate = newTimeLeftEstimate();
  }

  getState = this.store.get;
  subscribe = this.store.subscribe;

  private get current(): PanelState {
    return this.store.get();
  }

  private get slug(): string {
    return this.inputs.game.slug;
  }

  private stateArgs() {
    return { slug: this.slug, checkVersion: this.inputs.remoteVersion };
  }

  /** Follows the game state and runs the start-up verification; answers that come after `stop` change nothing. */
  start(): void {
    const run = ++this.started;
    const live = () => this.started === run;
    this.env
      .listen("game_state_changed", (payload) => live() && this.onGameState(payload))
      .then(
        (unlisten) => (live() ? (this.unlisten = unlisten) : unlisten()),
        (error) => console.error("Failed to follow the game state:", error),
      )
      .then(() => {
        if (!live()) return;
        this.ignorePatching = false;
        return this.env.verifier.validateInstalledGame(this.inputs.game, this.inputs.remoteVersion).then(
          (result) => {
            if (!live()) return;
            this.store.set({ shown: result.state, validated: result.validated, checking: false });
            this.showGameClosed();
          },
          (failure) =>
            live() &&
            this.store.set({ shown: { type: "Error", data: { message: errorText(failure), can_retry: true } }, checking: false }),
        );
      });
  }

  stop(): void {
    this.started += 1;
    this.generation += 1;
    this.unlisten?.();
    this.unlisten = null;
  }

  /** The token changed: a Play sequence in flight must not launch with the old one. */
  tokenChanged(): void {
    this.tokenGeneration += 1;
  }

  onGameState(state: GameState): void {
    if (this.ignorePatching && state.type === "Patching") {
      if (!this.current.runStillGoing) this.store.set({ runStillGoing: true });
      return;
    }
    this.show(state);
  }

  private show(state: GameState): void {
    const previous = this.current.shown;
    if (previous.type === "Patching" && state.type !== "Patching") {
      this.ignorePatching = true;
      if (this.repairPending && state.type === "Ready") this.inputs.onRepairCompleteCheck();
      this.repairPending = false;
    }
    this.estimate = updateTimeLeft(this.estimate, state, this.env.now());
    const patch: Partial<PanelState> = { shown: state, timeLeft: this.estimate.timeLeft };
    if (state.type !== "Error") patch.error = null;
    if (state.type !== "Patching") {
      patch.cancelRequested = false;
      patch.runStillGoing = false;
    }
    this.store.set(patch);
  }

  /** Install, Update, Retry and Repair. */
  async patchRun(repair = false): Promise<void> {
    if (this.current.runStillGoing) return;
    const { game, remoteVersion } = this.inputs;
    const run = this.started;
    if (repair) this.repairPending = true;
    this.env.verifier.forgetChannel(game.slug);
    this.ignorePatching = false;
    this.estimate = newTimeLeftEstimate();
    this.store.set({ error: null, validated: false, timeLeft: 0 });
    try {
      await this.env.invoke("patch", patchArgs(game, remoteVersion));
      const state = await this.env.invoke("get_game_state", this.stateArgs());
      if (run !== this.started) return;
      this.show(state);
      if (isReadyWith(state, remoteVersion)) {
        this.store.set({ validated: true });
        this.env.verifier.remember(game.slug, remoteVersion, { state, validated: true });
      }
    } catch (failure) {
      console.error("Failed to start patch:", failure);
      if (repair) this.repairPending = false;
      if (run === this.started) this.store.set({ error: plainError(errorText(failure)) });
    }
  }

  async cancel(): Promise<void> {
    this.generation += 1;
    const run = this.started;
    if (this.current.cancelRequested) {
      console.log("Force resetting UI state");
      this.ignorePatching = true;
      // The run may still be going; until a state other than Patching arrives no new run may start.
      this.store.set({ cancelRequested: false, runStillGoing: true });
      try {
        const state = await this.env.invoke("get_game_state", this.stateArgs());
        if (run !== this.started) return;
        if (state.type === "Patching") this.store.set({ shown: { type: "NotInstalled" } });
        else this.store.set({ shown: state, runStillGoing: false });
      } catch {
        // The shown state stays; the next event corrects it.
      }
      return;
    }
    this.store.set({ cancelRequested: true });
    try {
      await this.env.invoke("cancel_patch");
    } catch (failure) {
      console.error("Failed to cancel patch:", failure);
      if (run === this.started) this.store.set({ error: plainError(errorText(failure)), cancelRequested: false });
    }
  }

  async play(): Promise<void> {
    const s = this.current;
    if (s.launching || s.checking || !s.validated) return;
    const generation = this.generation;
    const tokenGeneration = this.tokenGeneration;
    const stale = () => this.generation !== generation || this.tokenGeneration !== tokenGeneration;
    const { game, remoteVersion } = this.inputs;
    this.store.set({ launching: true, error: null });
    let handedOver = false;
    try {
      const latest = await this.inputs.checkLatestVersion(game.slug);
      if (stale() || (latest !== null && latest !== "" && latest !== remoteVersion)) return;
      const state = await this.env.invoke("get_game_state", this.stateArgs());
      if (stale()) return;
      if (!isReadyWith(state, remoteVersion)) {
        // What is installed is not what this panel plays: show it, so the row for the real state (Update,
        // Install, the running patch...) replaces Play, and no verification of this version counts any more.
        this.env.verifier.forget(game.slug, remoteVersion);
        this.ignorePatching = false;
        this.show(state);
        return;
      }
      const result = await this.inputs.validateSessionForLaunch();
      const launchToken = result.token ?? this.inputs.token;
      // The launch check renews a token that is about to expire, which changes the token this panel is given;
      // only a change to some other token (another account) stops the launch.
      if (this.generation !== generation) return;
      if (this.tokenGeneration !== tokenGeneration && this.inputs.token !== launchToken) return;
      if (
        result.status === "reauthentication_required" ||
        result.status === "confirmation_required" ||
        result.status === "policy_acceptance_required"
      ) {
        return;
      }
      if (result.status === "unavailable") {
        this.store.set({ launchUnavailable: true, error: plainError(result.message ?? "") });
        return;
      }
      this.store.set({ launchUnavailable: false });
      await this.env.invoke("start_game", { slug: game.slug, token: launchToken });
      // Play stays blocked until the game-running screen has taken over, so a second click in between cannot
      // start a second game; a game that has already ended gives Play back, and the root's record of its end
      // (`gameClosed`) says why when it failed at once.
      handedOver = await this.inputs.confirmGameRunning();
    } catch (failure) {
      console.error("Failed to start game:", failure);
      this.store.set({ error: plainError(errorText(failure)) });
    } finally {
      if (!handedOver) this.store.set({ launching: false });
    }
  }

  /** The account service answers again: a launch check's "unavailable" no longer holds, nor does its error line. */
  accountServiceAnswers(): void {
    if (this.current.launchUnavailable) this.store.set({ launchUnavailable: false, error: null });
  }

  /** Shows the root's record of a game that failed at once, once its verification is done: the record the root
   *  kept while the game-running screen stood in for this panel, or the one a Play of this panel ended with. */
  showGameClosed(): void {
    const exit = this.inputs.gameClosed;
    if (exit === null || shownGameEnds.has(exit) || this.current.checking) return;
    shownGameEnds.add(exit);
    const text = gameClosedMessage(exit);
    if (text !== null) this.store.set({ error: { text, opensLogs: true } });
  }

  openLogs(): void {
    openLogDir(this.env.invoke);
  }
}
