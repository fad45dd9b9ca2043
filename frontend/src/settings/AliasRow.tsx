// One saved account's alias editor: the alias is saved when the field is left, and cleared with its button.
import { useEffect, useState } from "react";
import { AccountName } from "../accountmenu/AccountName";
import type { AccountRecord } from "../state/rootState";

export interface AliasRowProps {
  account: AccountRecord;
  aliases: ReadonlyMap<string, string>;
  streamerMode: boolean;
  onSaveAlias: (username: string, alias: string) => Promise<void>;
}

export function AliasRow({ account, aliases, streamerMode, onSaveAlias }: AliasRowProps) {
  const { username } = account;
  const saved = aliases.get(username) ?? "";
  const [input, setInput] = useState(saved);
  useEffect(() => setInput(saved), [saved]);

  const save = () => {
    if (input.trim() === saved.trim()) return;
    onSaveAlias(username, input).catch((error) => console.error("Failed to save alias for", username, error));
  };
  const clear = () => {
    setInput("");
    if (saved === "") return;
    onSaveAlias(username, "").catch((error) => console.error("Failed to clear alias for", username, error));
  };
  const clearBlocked = input === "" && saved === "";

  return (
    <div className="launcher-alias-row">
      <span className="launcher-alias-name">
        <AccountName username={username} aliases={aliases} streamerMode={streamerMode} ignoreAlias />
      </span>
      <input
        className="form-input launcher-alias-input"
        type="text"
        value={input}
        placeholder="Alias"
        onChange={(event) => setInput(event.target.value)}
        onBlur={save}
        onKeyDown={(event) => {
          if (event.key === "Enter") event.currentTarget.blur();
        }}
      />
      <button
        type="button"
        className="launcher-icon-button"
        disabled={clearBlocked}
        title={clearBlocked ? undefined : "Clear alias"}
        aria-label="Clear alias"
        // Keeps the focus in the field, so that clearing does not first save the text being cleared.
        onMouseDown={(event) => event.preventDefault()}
        onClick={clear}
      >
        ×
      </button>
    </div>
  );
}
