// The settings card's streamer-mode switch and, while streamer mode is on, the alias of every saved account.
import type { AccountRecord } from "../state/rootState";
import { AliasRow } from "./AliasRow";
import { ToggleSwitch } from "./ToggleSwitch";

export function StreamerModeRow({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <div className="launcher-setting-row">
      <span id="settings-streamer-title" className="launcher-setting-title">
        Streamer Mode
      </span>
      <ToggleSwitch on={on} onClick={onToggle} labelledBy="settings-streamer-title" />
    </div>
  );
}

export interface AliasSectionProps {
  accounts: AccountRecord[];
  aliases: ReadonlyMap<string, string>;
  onSaveAlias: (username: string, alias: string) => Promise<void>;
}

export function AliasSection({ accounts, aliases, onSaveAlias }: AliasSectionProps) {
  if (accounts.length === 0) return <p className="launcher-empty-state">No accounts added yet.</p>;
  return (
    <>
      <div className="launcher-alias-header">
        <span>Email</span>
        <span>Alias</span>
        <span className="launcher-alias-header-spacer" />
      </div>
      {accounts.map((account) => (
        <AliasRow
          key={account.username}
          account={account}
          aliases={aliases}
          streamerMode={true}
          onSaveAlias={onSaveAlias}
        />
      ))}
    </>
  );
}
