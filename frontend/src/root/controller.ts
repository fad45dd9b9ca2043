// The interface root's logic without its drawing: it holds the one store, writes only its own slice, and binds
// each owner's routines to the owner's writer for the screens. LauncherApp renders from `store` and calls into this.
import type { AccountCheckResult } from "../account-service/accountService";
import { type AccountContext, logOutActiveAccount, switchAccount } from "../accountmenu/accountHandlers";
import { checkLatestVersion, forgetGameList, refreshGameList, setCurrentGame } from "../games/gameList";
import { listen, type Unlisten } from "../ipc";
import { computeSurfaceLayout } from "../look/scaling";
import { accountListChanges } from "../session/accountList";
import * as session from "../session/session";
import { forgetAlias, loadStreamerSettings, saveAlias, toggleStreamerMode } from "../settings/streamerMode";
import { type SignInContext, completeSignIn } from "../signin/completeSignIn";
import { setRememberMe, setUsername } from "../signin/signInForm";
import { type AccountRecord, type RootRuntime, type RootState, newRootRuntime, newRootStore } from "../state/rootState";
import { StateTriggers } from "./stateTriggers";

/** What the root needs of the window; the page passes `window`. */
export interface RootEnvironment {
  innerWidth: number;
  innerHeight: number;
  addEventListener(type: "resize" | "focus", handler: () => void): void;
  removeEventListener(type: "resize" | "focus", handler: () => void): void;
}

export class LauncherController {
  // The root reads and follows the whole state but writes it only through the slices' writers.
  private readonly root = newRootStore();
  readonly store = this.root.store;
  private readonly slices = this.root.slices;
  readonly rt: RootRuntime = newRootRuntime();
  now = () => Date.now();

  private readonly accountList = accountListChanges(this.slices.session);
  private readonly sessionContext: session.SessionContext = {
    store: this.slices.session,
    rt: this.rt,
    requestMachineId: () => session.requestMachineId(this.rt),
    now: () => this.now(),
  };
  private readonly triggers = new StateTriggers(this.slices.root, this.rt, {
    validateActiveAccount: () => this.validateActiveAccount(),
    refreshGameList: () => this.refreshGameList(),
    loadPendingPolicies: (token) => this.loadPendingPolicies(token),
    clearPolicies: () => this.setPolicies([]),
  });

  private readonly cleanups: (() => void)[] = [];

  // ---- lifecycle ----

  start(env: RootEnvironment): void {
    this.rt.mounted = true;
    const onResize = () =>
      this.slices.root.set(computeSurfaceLayout(env.innerWidth, env.innerHeight, this.store.get()));
    onResize();
    const onFocus = () => this.triggers.onWindowFocus();
    env.addEventListener("resize", onResize);
    env.addEventListener("focus", onFocus);
    this.cleanups.push(() => {
      env.removeEventListener("resize", onResize);
      env.removeEventListener("focus", onFocus);
    });
    this.cleanups.push(this.store.subscribe(() => this.triggers.onStateChange()));

    void this.loadStoredAccounts();
    void this.loadStreamerSettings();
    this.subscribeUpdateState();
    this.triggers.start();
    void this.checkLauncherUpdate();
  }

  stop(): void {
    this.rt.mounted = false;
    this.rt.validationGeneration += 1;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.triggers.stop();
  }

  private subscribeUpdateState(): void {
    let unlisten: Unlisten | null = null;
    let ended = false;
    listen("update_state", (payload) => {
      console.log("Update state:", payload);
      this.slices.root.set({ updateState: payload });
    })
      .then((u) => (ended ? u() : (unlisten = u)))
      .catch(() => undefined); // Without the subscription the launcher simply runs without the overlay.
    this.cleanups.push(() => {
      ended = true;
      unlisten?.();
    });
  }

  // ---- start-up ----

  loadStoredAccounts = (): Promise<void> =>
    session.loadStoredAccounts(this.sessionContext, (database, active) => {
      this.setRememberMe(database.remember);
      this.setCurrentGame(database.current_game);
      this.slices.root.set({ initialLoadDone: true });
      this.activateAccount(active);
      this.setUsername(active?.username ?? "");
    });

  loadStreamerSettings = (): Promise<void> => loadStreamerSettings(this.slices.settings);

  // ---- root routines ----

  /** The channels of the previous account go before the change of account starts its check. */
  activateAccount = (account: AccountRecord | null): void => {
    forgetGameList(this.slices.games);
    session.activateAccount(this.sessionContext, account);
  };

  requestMachineId = (): Promise<string> => this.sessionContext.requestMachineId();
  checkLauncherUpdate = (): Promise<void> => this.triggers.checkLauncherUpdate();
  confirmGameRunning = (): Promise<boolean> => this.triggers.confirmGameRunning();

  onRetryConnection = async (): Promise<void> => {
    const root = this.slices.root;
    if (root.get().retryInProgress) return;
    root.set({ retryInProgress: true });
    try {
      if (root.get().initialLoadDone) {
        if (await this.validateActiveAccount()) await this.refreshGameList();
      } else {
        await this.loadStoredAccounts();
      }
    } catch {
      // The next timer tick or retry tries again.
    } finally {
      root.set({ retryInProgress: false });
    }
  };

  // ---- the owners' routines, bound to their writers ----

  onToggleStreamerMode = (): Promise<void> => toggleStreamerMode(this.slices.settings);
  onSaveAlias = (username: string, alias: string): Promise<void> => saveAlias(this.slices.settings, username, alias);
  setCurrentGame = (slug: string): void => setCurrentGame(this.slices.games, slug);
  setUsername = (username: string): void => setUsername(this.slices.signin, username);
  setRememberMe = (rememberMe: boolean): void => setRememberMe(this.slices.signin, rememberMe);
  setPolicies = (policies: RootState["policies"]): void => session.setPolicies(this.sessionContext, policies);
  addConfirmationAccount = (username: string): void => this.accountList.mark(username, { awaitsConfirmation: true });

  validateActiveAccount = (): Promise<boolean> => session.validateActiveAccount(this.sessionContext);
  validateSessionForLaunch = (): Promise<AccountCheckResult> => session.validateSessionForLaunch(this.sessionContext);
  loadPendingPolicies = (token: string) => session.loadPendingPolicies(this.sessionContext, token);
  rejectSession = (): void => session.rejectSession(this.sessionContext);
  reloadPolicies = (): void => session.reloadPolicies(this.sessionContext);
  refreshGameList = () => refreshGameList(this.slices.games, this.rt);
  checkLatestVersion = (slug: string) => checkLatestVersion(this.slices.games, this.rt, slug);

  private readonly signIn: SignInContext = {
    store: this.slices.signin,
    accounts: this.accountList,
    activateAccount: this.activateAccount,
  };
  private readonly accountMenu: AccountContext = {
    store: this.store,
    accounts: this.accountList,
    activateAccount: this.activateAccount,
    setUsername: this.setUsername,
    setCurrentGame: this.setCurrentGame,
    forgetAlias: (username) => forgetAlias(this.slices.settings, username),
  };

  completeSignIn = (username: string, token: string, rememberMe: boolean): Promise<void> =>
    completeSignIn(this.signIn, username, token, rememberMe);
  switchAccount = (username: string): Promise<void> => switchAccount(this.accountMenu, username);
  logOutActiveAccount = (): Promise<void> => logOutActiveAccount(this.accountMenu);
}
