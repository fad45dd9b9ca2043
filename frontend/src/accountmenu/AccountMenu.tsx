// The account button at the top right and its drop-down: switch, re-authenticate, add and log out.
import { type CSSProperties, useEffect, useRef, useState } from "react";
import { isRetryableAccountError } from "../account-service/accountService";
import { onActivateKey } from "../look/activateKey";
import { PaperFrame } from "../look/PaperFrame";
import type { AccountRecord } from "../state/rootState";
import { AccountName } from "./AccountName";
import "./accountmenu.css";

export const LOGOUT_UNREACHABLE = "Unable to log out. Check your connection and try again.";
export const EXPIRED_TOOLTIP = "Session expired - click to re-authenticate";

export interface AccountMenuProps {
  activeAccount: AccountRecord | null;
  accounts: AccountRecord[];
  invalidatedAccounts: ReadonlySet<string>;
  streamerMode: boolean;
  aliases: ReadonlyMap<string, string>;
  onSwitchAccount: (username: string) => void;
  onAddAccount: () => void;
  onRemoveAccount: () => Promise<void>;
  sx?: CSSProperties;
}

export function logoutErrorText(error: unknown): string {
  return error instanceof Error ? error.message : LOGOUT_UNREACHABLE;
}

export function AccountMenu({
  activeAccount,
  accounts,
  invalidatedAccounts,
  streamerMode,
  aliases,
  onSwitchAccount,
  onAddAccount,
  onRemoveAccount,
  sx = { position: "absolute", right: 30, top: 10 },
}: AccountMenuProps) {
  const [open, setOpen] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const [logoutError, setLogoutError] = useState("");
  const [logoutRetry, setLogoutRetry] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const activeRow = useRef<HTMLDivElement>(null);
  const loggingOutRef = useRef(false);
  const activeUsername = activeAccount?.username ?? "";

  useEffect(() => {
    setLogoutError("");
    setLogoutRetry(false);
  }, [activeUsername]);

  useEffect(() => {
    if (!open) return;
    activeRow.current?.scrollIntoView({ block: "nearest" });
    const onPress = (event: MouseEvent) => {
      if (anchor.current && !anchor.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const logOut = async () => {
    if (loggingOutRef.current) return;
    loggingOutRef.current = true;
    setLoggingOut(true);
    setLogoutError("");
    setLogoutRetry(false);
    try {
      await onRemoveAccount();
      setOpen(false);
    } catch (error) {
      setLogoutRetry(isRetryableAccountError(error));
      setLogoutError(logoutErrorText(error));
    } finally {
      loggingOutRef.current = false;
      setLoggingOut(false);
    }
  };

  const choose = (username: string, clickable: boolean) => {
    if (loggingOutRef.current) return;
    if (clickable) onSwitchAccount(username);
    setOpen(false);
  };

  return (
    <div ref={anchor} className="launcher-control-anchor" style={sx}>
      <button
        type="button"
        className={`launcher-top-button launcher-account-button${open ? " is-open" : ""}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span className="launcher-button-label">
          {activeAccount && (
            <AccountName
              username={activeAccount.username}
              aliases={aliases}
              streamerMode={streamerMode}
              showToggle={false}
            />
          )}
        </span>
        <span className="launcher-button-chevron">▾</span>
      </button>
      {open && (
        <div className="launcher-popover paper-panel" role="menu">
          <PaperFrame />
          <div className="launcher-menu-list">
            {accounts.map((account) => {
              const active = account.username === activeUsername;
              const expired = invalidatedAccounts.has(account.username);
              const clickable = !loggingOut && (expired || !active);
              const classes = ["launcher-menu-item"];
              if (clickable) classes.push("is-clickable");
              if (active) classes.push("is-active");
              if (expired) classes.push("is-warning");
              return (
                <div
                  key={account.username}
                  ref={active ? activeRow : undefined}
                  className={classes.join(" ")}
                  role="menuitem"
                  title={expired ? EXPIRED_TOOLTIP : undefined}
                  tabIndex={0}
                  onClick={() => choose(account.username, clickable)}
                  onKeyDown={onActivateKey(() => choose(account.username, clickable))}
                >
                  <AccountName
                    username={account.username}
                    aliases={aliases}
                    streamerMode={streamerMode}
                    showToggle={false}
                    style={{ flex: "1 1 auto", minWidth: 0 }}
                  />
                  {expired && <span className="launcher-menu-status">Expired</span>}
                </div>
              );
            })}
          </div>
          <div className="launcher-menu-divider" />
          <button
            type="button"
            className="launcher-menu-action"
            role="menuitem"
            onClick={() => {
              if (loggingOutRef.current) return;
              onAddAccount();
              setOpen(false);
            }}
          >
            Add Account...
          </button>
          <button
            type="button"
            className="launcher-menu-action is-danger"
            role="menuitem"
            disabled={loggingOut}
            onClick={() => void logOut()}
          >
            {loggingOut ? "Logging out..." : logoutRetry ? "Retry" : "Log out"}
          </button>
          {logoutError !== "" && (
            <p className="launcher-menu-alert" role="alert">
              {logoutError}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
