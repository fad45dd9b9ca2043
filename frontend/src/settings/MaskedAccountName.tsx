// An account's address as the alias editor shows it: in streamer mode masked, with a toggle that reveals it until
// streamer mode is switched on again. Aliases are never used here; the editor is where they are set.
import { useEffect, useState } from "react";

export function maskEmail(text: string): string {
  const at = text.lastIndexOf("@");
  const local = [...(at < 0 ? text : text.slice(0, at))];
  const domain = at < 0 ? "" : text.slice(at);
  const masked = local.length <= 2 ? "*".repeat(local.length) : `${local[0]}***${local[local.length - 1]}`;
  return masked + domain;
}

export function MaskedAccountName({ username, streamerMode }: { username: string; streamerMode: boolean }) {
  const [revealed, setRevealed] = useState(false);
  useEffect(() => {
    if (streamerMode) setRevealed(false);
  }, [streamerMode]);
  return (
    <span className="launcher-account-name">
      <span className="launcher-account-name-text">{streamerMode && !revealed ? maskEmail(username) : username}</span>
      {streamerMode && (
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
