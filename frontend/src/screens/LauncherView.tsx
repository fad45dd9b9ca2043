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

export function LauncherView({ state, actions }: LauncherViewProps) {
  const { activeAccount, currentGame } = state;
  const token = activeAccount?.token ?? "";
  const connectionError = state.connectionError !== "" ? state.connectionError : state.gameListError;
  const retrying = retryingConnection(state);
  const confirmationRequired = activeAwaitsConfirmation(state);
  const [channelListOpen, setChannelListOpen] = useState(false);
  const [addRequested, setAddRequested] = useState(false);
  const [reauthUsername, setReauthUsername] = useState<string | null>(null);
  const [notices, setNotices] = useState<MaintenanceNotice[]>([]);
  const activeUsername = activeAccount?.username ?? "";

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

  useEffect(() => {
    const watch = () => {
      if (activeUsername !== "" && isTokenExpired(token, Date.now())) setReauthUsername(activeUsername);
    };
    watch();
    const timer = setInterval(watch, TOKEN_EXPIRY_WATCH_MS);
    return () => clearInterval(timer);
  }, [token, activeUsername]);

  const notice = useMemo(() => selectMaintenanceNotice(notices, currentGame), [notices, currentGame]);

  // Choosing an account that must sign in again opens the re-authentication dialog instead of switching.
  const onSwitch = (username: string) => {
    if (state.invalidatedAccounts.has(username)) setReauthUsername(username);
    else actions.switchAccount(username);
  };
  const validateForLaunch = async () => {
    const result = await actions.validateSessionForLaunch();
    if (result.status === "reauthentication_required" && activeUsername !== "") setReauthUsername(activeUsername);
    return result;
  };
  const dialogOpen = addRequested || reauthUsername !== null;
  const onAccountAdded = async (username: string, token: string, rememberMe: boolean) => {
    await actions.completeSignIn(username, token, rememberMe);
    setAddRequested(false);
    setReauthUsername(null);
  };

  return (
    <div
      className="launcher-update-view launcher-view"
      data-account-dialog={dialogOpen ? (reauthUsername ?? "add") : undefined}
      data-banner={confirmationRequired ? "confirmation" : notice ? "maintenance" : undefined}
      data-launch-blocked={maintenanceBlocksLaunch(notice) ? "maintenance" : undefined}
    >
      {/* Settings comes first, so Tab moves across the top as the eye does: left, then right. */}
      <SettingsDialog
        currentGame={currentGame}
        accounts={state.accounts}
        streamerMode={state.streamerMode}
        aliases={state.aliases}
        onToggleStreamerMode={actions.onToggleStreamerMode}
        onSaveAlias={actions.onSaveAlias}
        sx={{ left: 30, top: 10 }}
      />
      <AccountMenu
        activeAccount={activeAccount}
        accounts={state.accounts}
        invalidatedAccounts={state.invalidatedAccounts}
        streamerMode={state.streamerMode}
        aliases={state.aliases}
        onSwitchAccount={onSwitch}
        onAddAccount={() => setAddRequested(true)}
        onRemoveAccount={actions.logOutActiveAccount}
      />
      {connectionError !== "" && (
        <div className="launcher-connection-alert" role="alert">
          <span>{connectionError}</span>
          <StoneButton
            text={retrying ? "Retrying..." : "Retry"}
            blocked={retrying}
            onClick={actions.onRetryConnection}
          />
        </div>
      )}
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
        token={token}
        currentGame={currentGame}
        gamesList={state.gamesList}
        gamesLoaded={state.gamesLoaded}
        checkLatestVersion={actions.checkLatestVersion}
        onRepairCompleteCheck={() => void actions.checkLauncherUpdate()}
        validateSessionForLaunch={validateForLaunch}
        confirmGameRunning={actions.confirmGameRunning}
        gameClosed={state.gameClosed}
        maintenanceBlocksLaunch={maintenanceBlocksLaunch(notice)}
        confirmationBlocksLaunch={confirmationRequired}
        accountServiceError={state.connectionError}
      />
      {dialogOpen && (
        <AccountDialog
          version={INTERFACE_VERSION}
          prefilledEmail={reauthUsername}
          streamerMode={state.streamerMode}
          fallbackFocus={() => document.querySelector<HTMLElement>(".launcher-account-button")}
          onAccountAdded={onAccountAdded}
          onCancel={() => {
            setAddRequested(false);
            setReauthUsername(null);
          }}
        />
      )}
    </div>
  );
}
