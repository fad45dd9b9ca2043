// The root's timers and the triggers that follow its state: the game-running poll, the launcher's update check
// (paused while the game runs), the checks of the active account, the channel list's refresh and the pending
// policies, each started, restarted or stopped when the part of the state it depends on changes.
import { gameClosedMessage } from "../actions/gamePanelModel";
import { invoke } from "../ipc";
import { type AccountRecord, type RootRuntime, type SliceWriter, activeAwaitsConfirmation } from "../state/rootState";

const GAME_RUNNING_POLL_MS = 1_000;
const LAUNCHER_UPDATE_PERIOD_MS = 300_000;
const ACCOUNT_CHECK_PERIOD_MS = 60_000;
const CONFIRMATION_CHECK_PERIOD_MS = 15_000;
const GAME_LIST_PERIOD_MS = 60_000;

/** The owners' routines that the triggers run, bound to the owners' writers. */
export interface TriggeredRoutines {
  validateActiveAccount(): Promise<unknown>;
  refreshGameList(): Promise<unknown>;
  loadPendingPolicies(token: string): Promise<unknown>;
  clearPolicies(): void;
}

type Timer = ReturnType<typeof setInterval>;

interface Seen {
  active: AccountRecord | null;
  currentGame: string;
  gameClosedKey: string;
  gameRunning: boolean;
  accountTimerKey: string;
  gameListKey: string;
  policiesKey: string;
}

export class StateTriggers {
  private pollTimer: Timer | null = null;
  private updateTimer: Timer | null = null;
  private accountTimer: Timer | null = null;
  private gameListTimer: Timer | null = null;
  private gameRunningPolls = 0;
  private gameRunningApplied = 0;

  // Each trigger keeps the key it last acted on and compares it with the live state, so a change made by one
  // trigger while others are still being looked at is acted on exactly once.
  private seen: Seen = {
    active: null,
    currentGame: "",
    gameClosedKey: "",
    gameRunning: false,
    accountTimerKey: "",
    gameListKey: "",
    policiesKey: "",
  };

  /** `store` is the root's own slice: the running flag and the record of a game that failed at once are the only
   *  keys the triggers write themselves. */
  constructor(
    private readonly store: SliceWriter<"root">,
    private readonly rt: RootRuntime,
    private readonly routines: TriggeredRoutines,
  ) {}

  /** Starts the poll and the update period; the timers that depend on the account start with the next change. */
  start(): void {
    this.seen.policiesKey = this.seen.gameListKey = this.seen.accountTimerKey = JSON.stringify(null);
    this.pollTimer = setInterval(() => void this.pollGameRunning(), GAME_RUNNING_POLL_MS);
    this.startUpdatePeriod();
  }

  stop(): void {
    for (const timer of [this.pollTimer, this.updateTimer, this.accountTimer, this.gameListTimer]) {
      if (timer) clearInterval(timer);
    }
    this.pollTimer = this.updateTimer = this.accountTimer = this.gameListTimer = null;
  }

  checkLauncherUpdate = async (): Promise<void> => {
    if (this.store.get().gameRunning || this.rt.updateCheckInFlight) return;
    this.rt.updateCheckInFlight = true;
    try {
      await invoke("check_for_updates");
    } catch (error) {
      console.debug("Launcher update check failed:", error);
    } finally {
      this.rt.updateCheckInFlight = false;
    }
  };

  /** Asks whether the game runs and shows the answer. An answer older than one already shown is dropped.
   *  Answers what is shown afterwards; a failed call changes nothing and answers false, and the next poll asks
   *  again. */
  pollGameRunning = (): Promise<boolean> => this.askGameRunning(false);

  /** The poll right after a launch, so the game-running screen replaces the main view at once, or, when the game
   *  has already ended, its end is recorded for the panel that launched it. */
  confirmGameRunning = (): Promise<boolean> => this.askGameRunning(true);

  private async askGameRunning(launched: boolean): Promise<boolean> {
    const poll = ++this.gameRunningPolls;
    try {
      const running = (await invoke("is_game_running")) === true;
      // A game found gone right after its launch, or ending while its screen is shown, is recorded when it failed
      // at once, for the panel that shows the main view. The record is read before the screen goes, so the panel
      // that comes back starts with it.
      const ended = !running && (launched || this.store.get().gameRunning);
      const exit = ended ? await invoke("get_game_exit").catch(() => null) : null;
      // A copy: every end is a record of its own, also one with the same status as the last, so it is shown anew.
      const gameClosed = exit !== null && gameClosedMessage(exit) !== null ? { ...exit } : null;
      if (this.rt.mounted && poll > this.gameRunningApplied) {
        this.gameRunningApplied = poll;
        if (running) this.store.set({ gameRunning: true, gameClosed: null });
        else if (ended) this.store.set({ gameRunning: false, gameClosed });
        else this.store.set({ gameRunning: false });
      } else if (this.rt.mounted && launched && !this.store.get().gameRunning) {
        // A later poll answered first; the launch's own end is still to be recorded.
        this.store.set({ gameClosed });
      }
      return this.store.get().gameRunning;
    } catch {
      return false;
    }
  }

  onWindowFocus(): void {
    const s = this.store.get();
    const activeToken = s.activeAccount?.token ?? "";
    if (activeToken !== "") this.periodicValidation();
    if (s.sessionToken !== "" && activeToken !== "") void this.routines.refreshGameList();
  }

  private startUpdatePeriod(): void {
    if (this.updateTimer) clearInterval(this.updateTimer);
    this.updateTimer = setInterval(() => void this.checkLauncherUpdate(), LAUNCHER_UPDATE_PERIOD_MS);
  }

  private periodicValidation(): void {
    if (this.rt.launchValidationId !== null) return;
    void this.routines.validateActiveAccount();
  }

  onStateChange(): void {
    if (!this.rt.mounted) return;
    const s = this.store.get();
    const activeToken = s.activeAccount?.token ?? "";
    const signedIn = s.sessionToken !== "" && activeToken !== "";
    const confirming = activeAwaitsConfirmation(s);

    if (this.changed("active", s.activeAccount)) void this.routines.validateActiveAccount();
    if (this.changed("currentGame", s.currentGame) && s.currentGame !== "") {
      invoke("save_variable", { variable: "current_game", value: s.currentGame }).catch(() => undefined);
    }
    if (this.changed("gameRunning", s.gameRunning)) this.followGameRunning(s.gameRunning);
    // The record of a failed game belongs to the channel and account it was launched from.
    if (this.changed("gameClosedKey", JSON.stringify([s.activeAccount?.username ?? null, s.currentGame]))) {
      if (s.gameClosed !== null) this.store.set({ gameClosed: null });
    }
    if (this.changed("accountTimerKey", JSON.stringify([s.activeAccount?.username ?? null, activeToken, confirming]))) {
      this.restartAccountTimer(activeToken !== "", confirming);
    }
    if (this.changed("gameListKey", JSON.stringify([s.sessionToken, activeToken]))) this.restartGameListTimer(signedIn);
    if (this.changed("policiesKey", JSON.stringify([s.sessionToken, activeToken, confirming]))) {
      if (this.store.get().policies.length > 0) this.routines.clearPolicies();
      if (signedIn && !confirming) void this.routines.loadPendingPolicies(activeToken);
    }
  }

  /** Whether `value` differs from what the trigger `key` last acted on; it is then the one acted on. */
  private changed<K extends keyof Seen>(key: K, value: Seen[K]): boolean {
    if (this.seen[key] === value) return false;
    this.seen[key] = value;
    return true;
  }

  /** No update is installed under a running game; once it ends, the check runs at once and the period restarts. */
  private followGameRunning(running: boolean): void {
    if (running) {
      if (this.updateTimer) clearInterval(this.updateTimer);
      this.updateTimer = null;
    } else {
      void this.checkLauncherUpdate();
      this.startUpdatePeriod();
    }
  }

  /** An account awaiting the confirmation of its e-mail address is checked more often, to notice it sooner. */
  private restartAccountTimer(hasToken: boolean, confirming: boolean): void {
    if (this.accountTimer) clearInterval(this.accountTimer);
    this.accountTimer = null;
    if (!hasToken) return;
    const period = confirming ? CONFIRMATION_CHECK_PERIOD_MS : ACCOUNT_CHECK_PERIOD_MS;
    this.accountTimer = setInterval(() => this.periodicValidation(), period);
  }

  private restartGameListTimer(signedIn: boolean): void {
    if (this.gameListTimer) clearInterval(this.gameListTimer);
    this.gameListTimer = null;
    if (!signedIn) return;
    void this.routines.refreshGameList();
    this.gameListTimer = setInterval(() => void this.routines.refreshGameList(), GAME_LIST_PERIOD_MS);
  }
}
