// The "Settings" button of the main view and the modal it opens: the game, client-settings and log folders,
// the streamer-mode switch and, while streamer mode is on, the account aliases.
import { type CSSProperties, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { ModalBackdrop } from "../look/ModalBackdrop";
import { PaperFrame } from "../look/PaperFrame";
import type { AccountRecord } from "../state/rootState";
import { ClientSettingsFolderRow, GameFolderRow, LogFolderRow } from "./FolderRows";
import { AliasSection, StreamerModeRow } from "./StreamerSettings";
import "../policy/modal.css";
import "./settings.css";

export interface SettingsDialogProps {
  currentGame: string;
  accounts: AccountRecord[];
  streamerMode: boolean;
  aliases: ReadonlyMap<string, string>;
  onToggleStreamerMode: () => void;
  onSaveAlias: (username: string, alias: string) => Promise<void>;
  sx?: CSSProperties;
}

export function SettingsDialog(props: SettingsDialogProps) {
  const [open, setOpen] = useState(false);
  const [clientSettingsSupported, setClientSettingsSupported] = useState(false);

  useEffect(() => {
    let live = true;
    invoke("is_client_settings_supported").then(
      (supported) => live && setClientSettingsSupported(supported === true),
      () => live && setClientSettingsSupported(false),
    );
    return () => {
      live = false;
    };
  }, []);

  const close = useCallback(() => setOpen(false), []);
  return (
    <div className="launcher-control-anchor" style={{ position: "absolute", ...props.sx }}>
      <button
        type="button"
        className={`launcher-top-button${open ? " is-open" : ""}`}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen(true)}
      >
        <span className="launcher-button-label">Settings</span>
        <span className="launcher-button-chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <ModalBackdrop className="settings-dialog-backdrop" layer={200} onClose={close} onBackdropClick={close}>
          <SettingsCard {...props} clientSettingsSupported={clientSettingsSupported} onClose={close} />
        </ModalBackdrop>
      )}
    </div>
  );
}

type SettingsCardProps = SettingsDialogProps & { clientSettingsSupported: boolean; onClose: () => void };

function SettingsCard(props: SettingsCardProps) {
  // The card opens centred and then stays where it opened: the alias section grows it downwards, so the switch
  // that opened the section does not move away from the pointer that will click it again.
  const card = useRef<HTMLDivElement>(null);
  const [pinnedTop, setPinnedTop] = useState<number | null>(null);
  useLayoutEffect(() => {
    if (card.current !== null) setPinnedTop(card.current.offsetTop);
  }, []);

  return (
    <div
      ref={card}
      className="launcher-modal-card settings-card paper-panel"
      style={
        pinnedTop === null
          ? undefined
          : { alignSelf: "flex-start", marginTop: pinnedTop, maxHeight: `min(630px, calc(100% - ${pinnedTop}px))` }
      }
      role="dialog"
      aria-modal="true"
      aria-labelledby="settings-title"
      tabIndex={-1}
    >
      <PaperFrame />
      <button type="button" className="launcher-close-button" aria-label="Close" onClick={props.onClose}>
        ×
      </button>
      <div className="settings-card-content">
        <h2 id="settings-title" className="launcher-modal-title">
          Settings
        </h2>
        <div className="launcher-settings-section">
          <GameFolderRow currentGame={props.currentGame} />
          {props.clientSettingsSupported && <ClientSettingsFolderRow />}
          <LogFolderRow />
        </div>
        <div className="launcher-settings-section">
          <StreamerModeRow on={props.streamerMode} onToggle={props.onToggleStreamerMode} />
        </div>
        {props.streamerMode && (
          <div className="launcher-settings-section">
            <AliasSection accounts={props.accounts} aliases={props.aliases} onSaveAlias={props.onSaveAlias} />
          </div>
        )}
      </div>
    </div>
  );
}
