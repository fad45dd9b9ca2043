// The account menu's button at the top right; the popover with switching, adding and logging out opens from it.
import type { AccountRecord } from "../root/types";

export interface AccountMenuProps {
  activeAccount: AccountRecord | null;
  accounts: AccountRecord[];
  invalidatedAccounts: ReadonlySet<string>;
  onSwitchAccount: (username: string) => void;
  onAddAccount: () => void;
  streamerMode: boolean;
  aliases: ReadonlyMap<string, string>;
}

export function maskEmail(address: string): string {
  const at = address.indexOf("@");
  if (at <= 0) return "•••";
  return `${address[0]}•••${address.slice(at)}`;
}

export function accountDisplayName(username: string, streamerMode: boolean, aliases: ReadonlyMap<string, string>) {
  if (!streamerMode) return username;
  return aliases.get(username) ?? maskEmail(username);
}

export function AccountMenu({ activeAccount, streamerMode, aliases }: AccountMenuProps) {
  const name = activeAccount ? accountDisplayName(activeAccount.username, streamerMode, aliases) : "";
  return (
    <div className="launcher-control-anchor" style={{ position: "absolute", right: 30, top: 10 }}>
      <button type="button" className="launcher-top-button launcher-account-button" aria-haspopup="menu">
        <span className="launcher-button-label">{name}</span>
        <span className="launcher-button-chevron">▾</span>
      </button>
    </div>
  );
}
