// The account button at the top right and its drop-down: switch, re-authenticate, add and log out.
import { type CSSProperties, type RefObject, useEffect, useRef, useState } from "react";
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

/** Logging the active account out, one attempt at a time; its failure stays until the next attempt or another
 *  account becomes active. `busy` answers at once, before React has drawn the attempt. */
function useLogOut(onRemoveAccount: () => Promise<void>, activeUsername: string, onDone: () => void) {
  const [loggingOut, setLoggingOut] = useState(false);
  const [error, setError] = useState("");
  const [retry, setRetry] = useState(false);
  const busy = useRef(false);

  useEffect(() => {
    setError("");
    setRetry(false);
  }, [activeUsername]);

  const logOut = async () => {
    if (busy.current) return;
    busy.current = true;
    setLoggingOut(true);
    setError("");
    setRetry(false);
    try {
      await onRemoveAccount();
      onDone();
    } catch (failure) {
      setRetry(isRetryableAccountError(failure));
      setError(logoutErrorText(failure));
    } finally {
      busy.current = false;
      setLoggingOut(false);
    }
  };
  return { loggingOut, error, retry, busy, logOut };
}

/** While `open`, a press anywhere outside `anchor` closes what it anchors. */
function usePressOutside(open: boolean, anchor: RefObject<HTMLElement | null>, setOpen: (open: boolean) => void) {
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (anchor.current && !anchor.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, anchor, setOpen]);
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
  const anchor = useRef<HTMLDivElement>(null);
  const activeUsername = activeAccount?.username ?? "";
  const logout = useLogOut(onRemoveAccount, activeUsername, () => setOpen(false));

  usePressOutside(open, anchor, setOpen);

  // Nothing is chosen while a log-out runs; the menu closes on every choice.
  const choose = (action: () => void) => {
    if (logout.busy.current) return;
    action();
    setOpen(false);
  };
  const names = { aliases, streamerMode };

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
          {activeAccount && <AccountName username={activeAccount.username} {...names} showToggle={false} />}
        </span>
        <span className="launcher-button-chevron">▾</span>
      </button>
      {open && (
        <div className="launcher-popover paper-panel" role="menu">
          <PaperFrame />
          <AccountRows
            accounts={accounts}
            activeUsername={activeUsername}
            invalidatedAccounts={invalidatedAccounts}
            names={names}
            loggingOut={logout.loggingOut}
            onChoose={(username, clickable) => choose(() => clickable && onSwitchAccount(username))}
          />
          <div className="launcher-menu-divider" />
          <button type="button" className="launcher-menu-action" role="menuitem" onClick={() => choose(onAddAccount)}>
            Add Account...
          </button>
          <LogOutAction {...logout} />
        </div>
      )}
    </div>
  );
}

interface AccountRowsProps {
  accounts: AccountRecord[];
  activeUsername: string;
  invalidatedAccounts: ReadonlySet<string>;
  names: { aliases: ReadonlyMap<string, string>; streamerMode: boolean };
  loggingOut: boolean;
  /** `clickable`: the row switches to its account (or re-authenticates it) rather than only closing the menu. */
  onChoose: (username: string, clickable: boolean) => void;
}

/** A row a saved account: the active one marked and scrolled into view, an expired one marked for re-sign-in. */
function AccountRows({ accounts, activeUsername, invalidatedAccounts, names, loggingOut, onChoose }: AccountRowsProps) {
  const activeRow = useRef<HTMLDivElement>(null);
  useEffect(() => {
    activeRow.current?.scrollIntoView({ block: "nearest" });
  }, []);
  return (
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
            onClick={() => onChoose(account.username, clickable)}
            onKeyDown={onActivateKey(() => onChoose(account.username, clickable))}
          >
            <AccountName username={account.username} {...names} showToggle={false} style={{ flex: "1 1 auto", minWidth: 0 }} />
            {expired && <span className="launcher-menu-status">Expired</span>}
          </div>
        );
      })}
    </div>
  );
}

function LogOutAction({ loggingOut, retry, error, logOut }: ReturnType<typeof useLogOut>) {
  return (
    <>
      <button
        type="button"
        className="launcher-menu-action is-danger"
        role="menuitem"
        disabled={loggingOut}
        onClick={() => void logOut()}
      >
        {loggingOut ? "Logging out..." : retry ? "Retry" : "Log out"}
      </button>
      {error !== "" && (
        <p className="launcher-menu-alert" role="alert">
          {error}
        </p>
      )}
    </>
  );
}
