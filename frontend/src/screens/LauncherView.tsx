// The main view: places the controls on the painted background and runs its own two timers (status document and
// token expiry watch).
import { useEffect, useMemo, useState } from "react";
import type { AccountCheckResult } from "../account-service/accountService";
import { AccountDialog } from "../accountmenu/AccountDialog";
import { AccountMenu } from "../accountmenu/AccountMenu";
import { GameActionPanel } from "../actions/GameActionPanel";
import { GameDropdown } from "../channels/GameDropdown";
import { StoneButton } from "../look/StoneButton";
import { EmailConfirmationBanner } from "../policy/EmailConfirmationBanner";
import { MaintenanceBanner } from "../maintenance/MaintenanceBanner";
import {
  type MaintenanceNotice,
  fetchMaintenanceNotices,
  maintenanceBlocksLaunch,
  selectMaintenanceNotice,
} from "../maintenance/notices";
import { NewsDrawer } from "../news/NewsDrawer";
import { isTokenExpired } from "../session/tokenExpiry";
import { SettingsDialog } from "../settings/SettingsDialog";
import { INTERFACE_VERSION } from "../signin/loginFlow";
import { type RootState, activeAwaitsConfirmation, retryingConnection } from "../state/rootState";

export const STATUS_DOCUMENT_PERIOD_MS = 60_000;
export const TOKEN_EXPIRY_WATCH_MS = 60_000;

/** What the main view shows of the root state. */
export type LauncherViewState = Pick<
  RootState,
  | "connectionError"
  | "gameListError"
  | "validating"
  | "retryInProgress"
  | "activeAccount"
  | "accounts"
  | "invalidatedAccounts"
  | "confirmationAccounts"
  | "currentGame"
  | "gamesList"
  | "gamesLoaded"
  | "gameClosed"
  | "streamerMode"
  | "aliases"
>;

/** The root's routines that the main view's controls run. */
export interface LauncherViewActions {
  onRetryConnection: () => void;
  switchAccount: (username: string) => void;
  logOutActiveAccount: () => Promise<void>;
  /** Stores and activates an account signed in from the account dialog, new or signing in again. */
  completeSignIn: (username: string, token: string, rememberMe: boolean) => Promise<void>;
  setCurrentGame: (slug: string) => void;
  checkLatestVersion: (slug: string) => Promise<string | null>;
  checkLauncherUpdate: () => void;
  validateSessionForLaunch: () => Promise<AccountCheckResult>;
  /** Asks at once whether the game just launched runs, and answers what is shown. */
  confirmGameRunning: () => Promise<boolean>;
  onToggleStreamerMode: () => void;
  onSaveAlias: (username: string, alias: string) => Promise<void>;
}

export interface LauncherViewProps {
  state: LauncherViewState;
  actions: LauncherViewActions;
}

/** The status document's notice for the current channel, fetched at once and then every period. */
function useMaintenanceNotice(currentGame: string): MaintenanceNotice | null {
  const [notices, setNotices] = useState<MaintenanceNotice[]>([]);
  useEffect(() => {
    let mounted = true;
    const fetchStatus = () =>
      fetchMaintenanceNotices()
        .then((list) => mounted && setNotices(list))
        .catch((error) => console.warn("Failed to fetch launcher status:", error));
    void fetchStatus();
    const timer = setInterval(fetchStatus, STATUS_DOCUMENT_PERIOD_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
    };
  }, []);
  return useMemo(() => selectMaintenanceNotice(notices, currentGame), [notices, currentGame]);
}

/** Which account the account dialog signs in: a known one again (its name), a new one ("add"), or none (closed).
 *  It opens for an account that must sign in again: the active one once its token has expired or a launch check
 *  says so, or an expired one chosen in the menu instead of switching to it. */
function useAccountDialog(state: LauncherViewState, actions: LauncherViewActions) {
  const token = state.activeAccount?.token ?? "";
  const activeUsername = state.activeAccount?.username ?? "";
  const [addRequested, setAddRequested] = useState(false);
  const [reauthUsername, setReauthUsername] = useState<string | null>(null);
  useEffect(() => {
    const watch = () => {
      if (activeUsername !== "" && isTokenExpired(token, Date.now())) setReauthUsername(activeUsername);
    };
    watch();
    const timer = setInterval(watch, TOKEN_EXPIRY_WATCH_MS);
    return () => clearInterval(timer);
  }, [token, activeUsername]);
  const close = () => {
    setAddRequested(false);
    setReauthUsername(null);
  };
  const onSwitch = (username: string) => {
    if (state.invalidatedAccounts.has(username)) setReauthUsername(username);
    else actions.switchAccount(username);
  };
  const validateForLaunch = async () => {
    const result = await actions.validateSessionForLaunch();
    if (result.status === "reauthentication_required" && activeUsername !== "") setReauthUsername(activeUsername);
    return result;
  };
  const onAccountAdded = async (username: string, token: string, rememberMe: boolean) => {
    await actions.completeSignIn(username, token, rememberMe);
    close();
  };
  const shown = reauthUsername ?? (addRequested ? "add" : null);
  const add = () => setAddRequested(true);
  return { shown, reauthUsername, add, close, onSwitch, validateForLaunch, onAccountAdded };
}

export function LauncherView({ state, actions }: LauncherViewProps) {
  const { currentGame } = state;
  const confirmationRequired = activeAwaitsConfirmation(state);
  const [channelListOpen, setChannelListOpen] = useState(false);
  const dialog = useAccountDialog(state, actions);
  const notice = useMaintenanceNotice(currentGame);

  return (
    <div
      className="launcher-update-view launcher-view"
      data-account-dialog={dialog.shown ?? undefined}
      data-banner={confirmationRequired ? "confirmation" : notice ? "maintenance" : undefined}
      data-launch-blocked={maintenanceBlocksLaunch(notice) ? "maintenance" : undefined}
    >
      <TopBar state={state} actions={actions} onSwitchAccount={dialog.onSwitch} onAddAccount={dialog.add} />
      <ConnectionAlert state={state} onRetry={actions.onRetryConnection} />
      {confirmationRequired && <EmailConfirmationBanner />}
      <GameDropdown
        games={state.gamesList}
        gamesLoaded={state.gamesLoaded}
        current={currentGame}
        setCurrent={actions.setCurrentGame}
        open={channelListOpen}
        setOpen={setChannelListOpen}
        sx={{ left: 30, bottom: 125 }}
      />
      {!confirmationRequired && notice && <MaintenanceBanner notice={notice} />}
      <NewsDrawer />
      <GameActionPanel
        token={state.activeAccount?.token ?? ""}
        currentGame={currentGame}
        gamesList={state.gamesList}
        gamesLoaded={state.gamesLoaded}
        checkLatestVersion={actions.checkLatestVersion}
        onRepairCompleteCheck={() => void actions.checkLauncherUpdate()}
        validateSessionForLaunch={dialog.validateForLaunch}
        confirmGameRunning={actions.confirmGameRunning}
        gameClosed={state.gameClosed}
        maintenanceBlocksLaunch={maintenanceBlocksLaunch(notice)}
        confirmationBlocksLaunch={confirmationRequired}
        accountServiceError={state.connectionError}
      />
      {dialog.shown !== null && (
        <AccountDialog
          version={INTERFACE_VERSION}
          prefilledEmail={dialog.reauthUsername}
          streamerMode={state.streamerMode}
          fallbackFocus={() => document.querySelector<HTMLElement>(".launcher-account-button")}
          onAccountAdded={dialog.onAccountAdded}
          onCancel={dialog.close}
        />
      )}
    </div>
  );
}

interface TopBarProps extends LauncherViewProps {
  onSwitchAccount: (username: string) => void;
  onAddAccount: () => void;
}

/** Settings at the top left and the account menu at the top right. */
function TopBar({ state, actions, onSwitchAccount, onAddAccount }: TopBarProps) {
  return (
    <>
      {/* Settings comes first, so Tab moves across the top as the eye does: left, then right. */}
      <SettingsDialog
        currentGame={state.currentGame}
        accounts={state.accounts}
        streamerMode={state.streamerMode}
        aliases={state.aliases}
        onToggleStreamerMode={actions.onToggleStreamerMode}
        onSaveAlias={actions.onSaveAlias}
        sx={{ left: 30, top: 10 }}
      />
      <AccountMenu
        activeAccount={state.activeAccount}
        accounts={state.accounts}
        invalidatedAccounts={state.invalidatedAccounts}
        streamerMode={state.streamerMode}
        aliases={state.aliases}
        onSwitchAccount={onSwitchAccount}
        onAddAccount={onAddAccount}
        onRemoveAccount={actions.logOutActiveAccount}
      />
    </>
  );
}

/** The alert of a lost account service or channel list, with its Retry. */
function ConnectionAlert({ state, onRetry }: { state: LauncherViewState; onRetry: () => void }) {
  const message = state.connectionError !== "" ? state.connectionError : state.gameListError;
  if (message === "") return null;
  const retrying = retryingConnection(state);
  return (
    <div className="launcher-connection-alert" role="alert">
      <span>{message}</span>
      <StoneButton text={retrying ? "Retrying..." : "Retry"} blocked={retrying} onClick={onRetry} />
    </div>
  );
}
