import { type CSSProperties, useEffect, useState } from "react";
import { shownAccountName } from "./accountNames";

export interface AccountNameProps {
  username: string;
  aliases: ReadonlyMap<string, string>;
  streamerMode: boolean;
  style?: CSSProperties;
  showToggle?: boolean;
  ignoreAlias?: boolean;
}

export function AccountName({
  username,
  aliases,
  streamerMode,
  style,
  showToggle = true,
  ignoreAlias = false,
}: AccountNameProps) {
  const [revealed, setRevealed] = useState(false);
  useEffect(() => {
    if (streamerMode) setRevealed(false);
  }, [streamerMode]);
  return (
    <span className="launcher-account-name" style={style}>
      <span className="launcher-account-name-text">
        {shownAccountName(username, aliases, streamerMode, revealed, ignoreAlias)}
      </span>
      {streamerMode && showToggle && (
        <button
          type="button"
          className="launcher-reveal-toggle"
          title={revealed ? "Hide" : "Reveal"}
          onClick={(event) => {
            event.stopPropagation();
            setRevealed(!revealed);
          }}
        >
          {revealed ? "[hide]" : "[show]"}
        </button>
      )}
    </span>
  );
}
