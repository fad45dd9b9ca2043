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
import type { AccountRecord, GameEntry } from "../state/rootState";
import { isTokenExpired } from "../session/tokenExpiry";
import { SettingsDialog } from "../settings/SettingsDialog";

export const STATUS_DOCUMENT_PERIOD_MS = 60_000;
export const TOKEN_EXPIRY_WATCH_MS = 60_000;

export interface LauncherViewProps {
  connectionError: string;
  retryingConnection: boolean;
  onRetryConnection: () => void;
  token: string;
  activeAccount: AccountRecord | null;
  accounts: AccountRecord[];
  invalidatedAccounts: ReadonlySet<string>;
  onSwitchAccount: (username: string) => void;
  onRemoveAccount: () => Promise<void>;
  onAddAccount: (username: string, token: string, rememberMe: boolean) => Promise<void>;
  onReauthAccount: (username: string, token: string, rememberMe: boolean) => Promise<void>;
  currentGame: string;
  setCurrentGame: (slug: string) => void;
  gamesList: GameEntry[];
  gamesLoaded: boolean;
  checkLatestVersion: (slug: string) => Promise<string | null>;
  onRepairCompleteCheck: () => void;
  validateSessionForLaunch: () => Promise<AccountCheckResult>;
  confirmGameRunning: () => Promise<boolean>;
  version: number;
  streamerMode: boolean;
  aliases: ReadonlyMap<string, string>;
  onToggleStreamerMode: () => void;
  onSaveAlias: (username: string, alias: string) => Promise<void>;
  confirmationRequired: boolean;
}

export function LauncherView(props: LauncherViewProps) {
  const { token, activeAccount, currentGame } = props;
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
    if (props.invalidatedAccounts.has(username)) setReauthUsername(username);
    else props.onSwitchAccount(username);
  };
  const validateForLaunch = async () => {
    const result = await props.validateSessionForLaunch();
    if (result.status === "reauthentication_required" && activeUsername !== "") setReauthUsername(activeUsername);
    return result;
  };
  const dialogOpen = addRequested || reauthUsername !== null;
  const onAccountAdded = async (username: string, token: string, rememberMe: boolean) => {
    await (reauthUsername !== null ? props.onReauthAccount : props.onAddAccount)(username, token, rememberMe);
    setAddRequested(false);
    setReauthUsername(null);
  };

  return (
    <div
      className="launcher-update-view launcher-view"
      data-account-dialog={dialogOpen ? (reauthUsername ?? "add") : undefined}
      data-banner={props.confirmationRequired ? "confirmation" : notice ? "maintenance" : undefined}
      data-launch-blocked={maintenanceBlocksLaunch(notice) ? "maintenance" : undefined}
    >
      <AccountMenu
        activeAccount={activeAccount}
        accounts={props.accounts}
        invalidatedAccounts={props.invalidatedAccounts}
        streamerMode={props.streamerMode}
        aliases={props.aliases}
        onSwitchAccount={onSwitch}
        onAddAccount={() => setAddRequested(true)}
        onRemoveAccount={props.onRemoveAccount}
      />
      <SettingsDialog
        currentGame={currentGame}
        accounts={props.accounts}
        streamerMode={props.streamerMode}
        aliases={props.aliases}
        onToggleStreamerMode={props.onToggleStreamerMode}
        onSaveAlias={props.onSaveAlias}
        sx={{ left: 30, top: 10 }}
      />
      {props.connectionError !== "" && (
        <div className="launcher-connection-alert" role="alert">
          <span>{props.connectionError}</span>
          <StoneButton
            text={props.retryingConnection ? "Retrying..." : "Retry"}
            blocked={props.retryingConnection}
            onClick={props.onRetryConnection}
          />
        </div>
      )}
      {props.confirmationRequired && <EmailConfirmationBanner />}
      <GameDropdown
        games={props.gamesList}
        gamesLoaded={props.gamesLoaded}
        current={currentGame}
        setCurrent={props.setCurrentGame}
        open={channelListOpen}
        setOpen={setChannelListOpen}
        sx={{ left: 30, bottom: 125 }}
      />
      {!props.confirmationRequired && notice && <MaintenanceBanner notice={notice} />}
      <NewsDrawer />
      <GameActionPanel
        token={token}
        currentGame={currentGame}
        gamesList={props.gamesList}
        gamesLoaded={props.gamesLoaded}
        checkLatestVersion={props.checkLatestVersion}
        onRepairCompleteCheck={props.onRepairCompleteCheck}
        validateSessionForLaunch={validateForLaunch}
        confirmGameRunning={props.confirmGameRunning}
        maintenanceBlocksLaunch={maintenanceBlocksLaunch(notice)}
        confirmationBlocksLaunch={props.confirmationRequired}
      />
      {dialogOpen && (
        <AccountDialog
          version={props.version}
          prefilledEmail={reauthUsername}
          streamerMode={props.streamerMode}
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
