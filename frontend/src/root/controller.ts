// The interface root's logic without its drawing: start-up load, timers, the update_state subscription, and the
// handlers that the screens are given. LauncherApp renders from `store` and calls into this object.
import type { AccountCheckResult } from "../account-service/accountService";
import { type AccountContext, logOutActiveAccount, switchAccount } from "../accountmenu/accountHandlers";
import { gameClosedMessage } from "../actions/gamePanelModel";
import { checkLatestVersion, refreshGameList } from "../games/gameList";
import { type StoredAccount, invoke, listen, type Unlisten } from "../ipc";
import { computeSurfaceLayout } from "../look/scaling";
import { accountListChanges } from "../session/accountList";
import * as session from "../session/session";
import { forgetAlias, saveAlias, toggleStreamerMode } from "../settings/streamerMode";
import { type SignInContext, completeSignIn } from "../signin/completeSignIn";
import { Store } from "../state/store";
import {
  type AccountRecord,
  INITIAL_ROOT_STATE,
  type RootRuntime,
  type RootState,
  activeAwaitsConfirmation,
  newRootRuntime,
  sliceWriters,
} from "../state/rootState";

export const GAME_RUNNING_POLL_MS = 1_000;
export const LAUNCHER_UPDATE_PERIOD_MS = 300_000;
export const ACCOUNT_CHECK_PERIOD_MS = 60_000;
export const CONFIRMATION_CHECK_PERIOD_MS = 15_000;
export const GAME_LIST_PERIOD_MS = 60_000;
export const LOAD_ACCOUNTS_FAILED = "Unable to load saved accounts. Please try again.";

/** What the root needs of the window; the page passes `window`. */
export interface RootEnvironment {
  innerWidth: number;
  innerHeight: number;
  addEventListener(type: "resize" | "focus", handler: () => void): void;
  removeEventListener(type: "resize" | "focus", handler: () => void): void;
}

function toRecord(account: StoredAccount): AccountRecord {
  return { username: account.username, token: account.token, rememberMe: account.token !== "" };
}

export class LauncherController {
  readonly store = new Store<RootState>({ ...INITIAL_ROOT_STATE });
  readonly rt: RootRuntime = newRootRuntime();
  now = () => Date.now();

  // The root writes any key; each feature is handed its own slice and the owners' routines for the others.
  private readonly slices = sliceWriters(this.store);
  private readonly accountList = accountListChanges(this.slices.session);
  private readonly sessionContext: session.SessionContext = {
    store: this.slices.session,
    rt: this.rt,
    requestMachineId: () => this.requestMachineId(),
    now: () => this.now(),
  };

  private env: RootEnvironment | null = null;
  private readonly cleanups: (() => void)[] = [];
  private updateTimer: ReturnType<typeof setInterval> | null = null;
  private accountTimer: ReturnType<typeof setInterval> | null = null;
  private gameListTimer: ReturnType<typeof setInterval> | null = null;

  // ---- lifecycle ----

  start(env: RootEnvironment): void {
    this.env = env;
    this.rt.mounted = true;
    this.layout();
    const onResize = () => this.layout();
    const onFocus = () => this.onWindowFocus();
    env.addEventListener("resize", onResize);
    env.addEventListener("focus", onFocus);
    this.cleanups.push(() => {
      env.removeEventListener("resize", onResize);
      env.removeEventListener("focus", onFocus);
    });
    this.seen.policiesKey = this.seen.gameListKey = this.seen.accountTimerKey = JSON.stringify(null);
    this.cleanups.push(this.store.subscribe(() => this.onStateChange()));

    void this.loadStoredAccounts();
    void this.loadStreamerSettings();
    this.subscribeUpdateState();

    const poll = setInterval(() => void this.pollGameRunning(), GAME_RUNNING_POLL_MS);
    this.cleanups.push(() => clearInterval(poll));
    this.startUpdatePeriod();
    void this.checkLauncherUpdate();
  }

  stop(): void {
    this.rt.mounted = false;
    this.rt.validationGeneration += 1;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    for (const timer of [this.updateTimer, this.accountTimer, this.gameListTimer]) if (timer) clearInterval(timer);
    this.updateTimer = this.accountTimer = this.gameListTimer = null;
  }

  private layout(): void {
    if (!this.env) return;
    const s = this.store.get();
    this.store.set(computeSurfaceLayout(this.env.innerWidth, this.env.innerHeight, s));
  }

  private subscribeUpdateState(): void {
    let unlisten: Unlisten | null = null;
    let ended = false;
    listen("update_state", (payload) => {
      console.log("Update state:", payload);
      this.store.set({ updateState: payload });
    })
      .then((u) => (ended ? u() : (unlisten = u)))
      .catch(() => undefined); // Without the subscription the launcher simply runs without the overlay.
    this.cleanups.push(() => {
      ended = true;
      unlisten?.();
    });
  }

  // ---- start-up ----

  async loadStoredAccounts(): Promise<void> {
    this.store.set({ validating: true });
    try {
      const [db, stored, active] = await Promise.all([
        invoke("load_database"),
        invoke("load_accounts"),
        invoke("get_active_account"),
      ]);
      if (!this.rt.mounted) return;
      const accounts = stored.map(toRecord);
      this.store.set({
        accounts,
        rememberMe: db.remember,
        currentGame: db.current_game,
        invalidatedAccounts: new Set(accounts.filter((a) => a.token === "").map((a) => a.username)),
        initialLoadDone: true,
      });
      const activeRecord = active ? toRecord(active) : null;
      this.activateAccount(activeRecord);
      this.store.set({ username: activeRecord?.username ?? "" });
      if (!activeRecord || activeRecord.token === "") this.store.set({ initialCheckPending: false });
    } catch {
      if (!this.rt.mounted) return;
      this.store.set({ connectionError: LOAD_ACCOUNTS_FAILED, initialCheckPending: false });
    } finally {
      if (this.rt.mounted) this.store.set({ validating: false });
    }
  }

  async loadStreamerSettings(): Promise<void> {
    try {
      const [enabled, pairs] = await Promise.all([
        invoke("get_streamer_mode"),
        invoke("load_aliases"),
      ]);
      this.store.set({ streamerMode: enabled, aliases: new Map(pairs) });
    } catch (error) {
      console.error("Failed to load streamer mode state:", error);
    }
  }

  // ---- root routines ----

  activateAccount(account: AccountRecord | null): void {
    this.rt.validationGeneration += 1;
    this.store.set({
      activeAccount: account,
      sessionToken: "",
      connectionError: "",
      gameListError: "",
      validating: account !== null && account.token !== "",
      gamesList: [],
      gamesLoaded: false,
    });
  }

  requestMachineId = (): Promise<string> => {
    if (this.rt.machineIdCache !== "") return Promise.resolve(this.rt.machineIdCache);
    if (this.rt.machineIdRequest) return this.rt.machineIdRequest;
    const request = invoke("get_machine_id")
      .then((id) => {
        const trimmed = typeof id === "string" ? id.trim() : "";
        this.rt.machineIdCache = trimmed;
        return trimmed;
      })
      .catch((error) => {
        console.warn("Machine ID lookup failed; continuing without device_id", error);
        return "";
      })
      .finally(() => {
        this.rt.machineIdRequest = null;
      });
    this.rt.machineIdRequest = request;
    return request;
  };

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

  onRetryConnection = async (): Promise<void> => {
    if (this.store.get().retryInProgress) return;
    this.store.set({ retryInProgress: true });
    try {
      if (this.store.get().initialLoadDone) {
        if (await this.validateActiveAccount()) await this.refreshGameList();
      } else {
        await this.loadStoredAccounts();
      }
    } catch {
      // The next timer tick or retry tries again.
    } finally {
      this.store.set({ retryInProgress: false });
    }
  };

  onToggleStreamerMode = (): Promise<void> => toggleStreamerMode(this.slices.settings);
  onSaveAlias = (username: string, alias: string): Promise<void> => saveAlias(this.slices.settings, username, alias);

  setCurrentGame = (slug: string): void => this.store.set({ currentGame: slug });
  setUsername = (username: string): void => this.store.set({ username });
  setRememberMe = (rememberMe: boolean): void => this.store.set({ rememberMe });
  setPolicies = (policies: RootState["policies"]): void => this.store.set({ policies });
  addConfirmationAccount = (username: string): void =>
    this.store.set((s) => ({ confirmationAccounts: new Set(s.confirmationAccounts).add(username) }));

  // ---- session (bound to this root) ----

  validateActiveAccount = (): Promise<boolean> => session.validateActiveAccount(this.sessionContext);
  validateSessionForLaunch = (): Promise<AccountCheckResult> => session.validateSessionForLaunch(this.sessionContext);
  loadPendingPolicies = (token: string) => session.loadPendingPolicies(this.sessionContext, token);
  rejectSession = (): void => session.rejectSession(this.sessionContext);
  reloadPolicies = (): void => {
    const token = this.store.get().activeAccount?.token ?? "";
    if (token !== "") void this.loadPendingPolicies(token);
  };
  refreshGameList = () => refreshGameList(this.slices.games, this.rt);

  // ---- account handlers (bound to this root) ----

  private readonly signIn: SignInContext = {
    store: this.slices.signin,
    accounts: this.accountList,
    activateAccount: (account) => this.activateAccount(account),
  };
  private readonly accountMenu: AccountContext = {
    store: this.store,
    accounts: this.accountList,
    activateAccount: (account) => this.activateAccount(account),
    setUsername: (username) => this.setUsername(username),
    setCurrentGame: (slug) => this.setCurrentGame(slug),
    forgetAlias: (username) => forgetAlias(this.slices.settings, username),
  };

  completeSignIn = (username: string, token: string, rememberMe: boolean): Promise<void> =>
    completeSignIn(this.signIn, username, token, rememberMe);
  switchAccount = (username: string): Promise<void> => switchAccount(this.accountMenu, username);
  logOutActiveAccount = (): Promise<void> => logOutActiveAccount(this.accountMenu);
  checkLatestVersion = (slug: string) => checkLatestVersion(this.slices.games, this.rt, slug);

  /** The panel has shown the game's early end. */
  clearGameClosed = (): void => this.store.set({ gameClosed: "" });

  // ---- timers and triggers ----

  private gameRunningPolls = 0;
  private gameRunningApplied = 0;

  /** Asks whether the game runs and shows the answer; also used right after a launch, so the game-running screen
   *  replaces the main view at once. An answer older than one already shown is dropped. Answers what is shown
   *  afterwards; a failed call changes nothing and answers false, and the next poll asks again. */
  pollGameRunning = async (): Promise<boolean> => {
    const poll = ++this.gameRunningPolls;
    try {
      const running = (await invoke("is_game_running")) === true;
      // A game that ends while its screen is shown: when it failed at once, the panel that comes back says so.
      // The answer is read before the screen goes, so the new panel starts with it.
      const ended = !running && this.store.get().gameRunning;
      const gameClosed = ended ? gameClosedMessage(await invoke("get_game_exit").catch(() => null)) : null;
      if (this.rt.mounted && poll > this.gameRunningApplied) {
        this.gameRunningApplied = poll;
        if (running) this.store.set({ gameRunning: true, gameClosed: "" });
        else if (ended) this.store.set({ gameRunning: false, gameClosed: gameClosed ?? "" });
        else this.store.set({ gameRunning: false });
      }
      return this.store.get().gameRunning;
    } catch {
      return false;
    }
  };

  private startUpdatePeriod(): void {
    if (this.updateTimer) clearInterval(this.updateTimer);
    this.updateTimer = setInterval(() => void this.checkLauncherUpdate(), LAUNCHER_UPDATE_PERIOD_MS);
  }

  private periodicValidation(): void {
    if (this.rt.launchValidationId !== null) return;
    void this.validateActiveAccount();
  }

  private onWindowFocus(): void {
    const s = this.store.get();
    const activeToken = s.activeAccount?.token ?? "";
    if (activeToken !== "") this.periodicValidation();
    if (s.sessionToken !== "" && activeToken !== "") void this.refreshGameList();
  }

  // Each trigger keeps the key it last acted on and compares it with the live state, so a change made by one
  // trigger while others are still being looked at is acted on exactly once.
  private seen = {
    active: null as AccountRecord | null,
    currentGame: "",
    gameRunning: false,
    accountTimerKey: "",
    gameListKey: "",
    policiesKey: "",
  };

  private onStateChange(): void {
    if (!this.rt.mounted) return;
    const s = this.store.get();
    const seen = this.seen;
    const activeToken = s.activeAccount?.token ?? "";
    const confirming = activeAwaitsConfirmation(s);

    if (seen.active !== s.activeAccount) {
      seen.active = s.activeAccount;
      void this.validateActiveAccount();
    }

    if (seen.currentGame !== s.currentGame) {
      seen.currentGame = s.currentGame;
      if (s.currentGame !== "") {
        invoke("save_variable", { variable: "current_game", value: s.currentGame }).catch(() => undefined);
      }
    }

    if (seen.gameRunning !== s.gameRunning) {
      seen.gameRunning = s.gameRunning;
      if (s.gameRunning) {
        if (this.updateTimer) clearInterval(this.updateTimer);
        this.updateTimer = null;
      } else {
        void this.checkLauncherUpdate();
        this.startUpdatePeriod();
      }
    }

    const accountTimerKey = JSON.stringify([s.activeAccount?.username ?? null, activeToken, confirming]);
    if (seen.accountTimerKey !== accountTimerKey) {
      seen.accountTimerKey = accountTimerKey;
      if (this.accountTimer) clearInterval(this.accountTimer);
      this.accountTimer = null;
      if (activeToken !== "") {
        const period = confirming ? CONFIRMATION_CHECK_PERIOD_MS : ACCOUNT_CHECK_PERIOD_MS;
        this.accountTimer = setInterval(() => this.periodicValidation(), period);
      }
    }

    const gameListKey = JSON.stringify([s.sessionToken, activeToken]);
    if (seen.gameListKey !== gameListKey) {
      seen.gameListKey = gameListKey;
      if (this.gameListTimer) clearInterval(this.gameListTimer);
      this.gameListTimer = null;
      if (s.sessionToken !== "" && activeToken !== "") {
        void this.refreshGameList();
        this.gameListTimer = setInterval(() => void this.refreshGameList(), GAME_LIST_PERIOD_MS);
      }
    }

    const policiesKey = JSON.stringify([s.sessionToken, activeToken, confirming]);
    if (seen.policiesKey !== policiesKey) {
      seen.policiesKey = policiesKey;
      if (this.store.get().policies.length > 0) this.store.set({ policies: [] });
      if (s.sessionToken !== "" && activeToken !== "" && !confirming) void this.loadPendingPolicies(activeToken);
    }
  }
}
