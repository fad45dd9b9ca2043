// The "Settings" button of the main view and the modal it opens: the game, client-settings and log folders,
// the streamer-mode switch and, while streamer mode is on, the account aliases.
import { type CSSProperties, type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { type CommandArgs, type CommandArgsParam, invoke } from "../ipc";
import { PaperFrame } from "../look/PaperFrame";
import { useModal } from "../look/useModal";
import type { AccountRecord } from "../state/rootState";
import { AliasRow } from "./AliasRow";
import { FolderRow } from "./FolderRow";
import { ToggleSwitch } from "./ToggleSwitch";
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

/** A path command's answer as text: none or a failure is the empty text. */
function readPath<K extends "get_game_folder_path" | "get_log_dir_path" | "get_client_settings_path">(
  command: K,
  ...args: CommandArgsParam<K>
): Promise<string> {
  return invoke(command, ...args).then(
    (path) => (typeof path === "string" ? path : ""),
    () => "",
  );
}

function runOpen<K extends "open_client_files_folder" | "open_client_settings_folder" | "open_log_dir">(
  command: K,
  args: CommandArgs<K>,
  failure: string,
) {
  invoke(command, ...([args] as CommandArgsParam<K>)).catch((error) => console.error(failure, error));
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { currentGame } = props;
  const [open, setOpen] = useState(false);
  const [gameInstalled, setGameInstalled] = useState(false);
  const [clientSettingsSupported, setClientSettingsSupported] = useState(false);
  const [gamePath, setGamePath] = useState("");
  const [clientSettingsPath, setClientSettingsPath] = useState("");
  const [logPath, setLogPath] = useState("");
  // The card opens centred and then stays where it opened: the alias section grows it downwards, so the switch
  // that opened the section does not move away from the pointer that will click it again.
  const card = useRef<HTMLDivElement>(null);
  const [pinnedTop, setPinnedTop] = useState<number | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPinnedTop(null);
      return;
    }
    if (card.current !== null) setPinnedTop(card.current.offsetTop);
  }, [open]);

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

  // Answers for a closed dialog or a previous channel are dropped by the cleanup.
  useEffect(() => {
    if (currentGame === "") {
      setGameInstalled(false);
      setGamePath("");
      return;
    }
    if (!open) return;
    let live = true;
    invoke("is_game_installed", { slug: currentGame }).then(
      (installed) => live && setGameInstalled(installed === true),
      () => live && setGameInstalled(false),
    );
    void readPath("get_game_folder_path", { slug: currentGame }).then((path) => live && setGamePath(path));
    return () => {
      live = false;
    };
  }, [open, currentGame]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    void readPath("get_log_dir_path").then((path) => live && setLogPath(path));
    void readPath("get_client_settings_path").then((path) => live && setClientSettingsPath(path));
    return () => {
      live = false;
    };
  }, [open]);

  const close = useCallback(() => setOpen(false), []);
  const gameChosen = currentGame !== "";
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
        <SettingsBackdrop onClose={close}>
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
            <button type="button" className="launcher-close-button" aria-label="Close" onClick={close}>
              ×
            </button>
            <div className="settings-card-content">
              <h2 id="settings-title" className="launcher-modal-title">
                Settings
              </h2>
              <div className="launcher-settings-section">
                <FolderRow
                  label="Game"
                  path={gamePath}
                  disabled={!gameChosen || !gameInstalled}
                  title={gameChosen && !gameInstalled ? "Game is not installed yet" : undefined}
                  onOpen={() =>
                    runOpen("open_client_files_folder", { slug: currentGame }, "Failed to open game folder:")
                  }
                />
                {clientSettingsSupported && (
                  <FolderRow
                    label="Game Settings"
                    path={clientSettingsPath}
                    disabled={false}
                    onOpen={() => runOpen("open_client_settings_folder", {}, "Failed to open settings folder:")}
                  />
                )}
                <FolderRow
                  label="Logs"
                  path={logPath}
                  disabled={false}
                  onOpen={() => runOpen("open_log_dir", {}, "Failed to open logs:")}
                />
              </div>
              <div className="launcher-settings-section">
                <div className="launcher-setting-row">
                  <span id="settings-streamer-title" className="launcher-setting-title">
                    Streamer Mode
                  </span>
                  <ToggleSwitch
                    on={props.streamerMode}
                    onClick={props.onToggleStreamerMode}
                    labelledBy="settings-streamer-title"
                  />
                </div>
              </div>
              {props.streamerMode && (
                <div className="launcher-settings-section">
                  {props.accounts.length === 0 ? (
                    <p className="launcher-empty-state">No accounts added yet.</p>
                  ) : (
                    <>
                      <div className="launcher-alias-header">
                        <span>Email</span>
                        <span>Alias</span>
                        <span className="launcher-alias-header-spacer" />
                      </div>
                      {props.accounts.map((account) => (
                        <AliasRow
                          key={account.username}
                          account={account}
                          aliases={props.aliases}
                          streamerMode={props.streamerMode}
                          onSaveAlias={props.onSaveAlias}
                        />
                      ))}
                    </>
                  )}
                </div>
              )}
            </div>
          </div>
        </SettingsBackdrop>
      )}
    </div>
  );
}

function SettingsBackdrop({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop, { layer: 200, onClose });
  return (
    <div
      ref={backdrop}
      className="launcher-modal-backdrop settings-dialog-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      {children}
    </div>
  );
}
