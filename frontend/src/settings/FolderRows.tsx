// The settings card's folder rows, each reading its folder's path while it is shown (the card shows them only while
// it is open): the channel's game folder, the game's own settings folder and the launcher's logs.
import { useEffect, useState } from "react";
import { type CommandArgs, type CommandArgsParam, invoke, openLogDir } from "../ipc";
import { FolderRow } from "./FolderRow";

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

/** The path a command answers, read once the row is shown; an answer after the row has gone is dropped. */
function usePath(command: "get_log_dir_path" | "get_client_settings_path"): string {
  const [path, setPath] = useState("");
  useEffect(() => {
    let live = true;
    void readPath(command).then((answer) => live && setPath(answer));
    return () => {
      live = false;
    };
  }, [command]);
  return path;
}

function runOpen<K extends "open_client_files_folder" | "open_client_settings_folder">(
  command: K,
  args: CommandArgs<K>,
  failure: string,
) {
  invoke(command, ...([args] as CommandArgsParam<K>)).catch((error) => console.error(failure, error));
}

export function GameFolderRow({ currentGame }: { currentGame: string }) {
  const [installed, setInstalled] = useState(false);
  const [path, setPath] = useState("");
  // Answers for a previous channel are dropped by the cleanup.
  useEffect(() => {
    if (currentGame === "") {
      setInstalled(false);
      setPath("");
      return;
    }
    let live = true;
    invoke("is_game_installed", { slug: currentGame }).then(
      (answer) => live && setInstalled(answer === true),
      () => live && setInstalled(false),
    );
    void readPath("get_game_folder_path", { slug: currentGame }).then((answer) => live && setPath(answer));
    return () => {
      live = false;
    };
  }, [currentGame]);
  const chosen = currentGame !== "";
  return (
    <FolderRow
      label="Game"
      path={path}
      disabled={!chosen || !installed}
      title={chosen && !installed ? "Game is not installed yet" : undefined}
      onOpen={() => runOpen("open_client_files_folder", { slug: currentGame }, "Failed to open game folder:")}
    />
  );
}

export function ClientSettingsFolderRow() {
  const path = usePath("get_client_settings_path");
  return (
    <FolderRow
      label="Game Settings"
      path={path}
      disabled={false}
      onOpen={() => runOpen("open_client_settings_folder", {}, "Failed to open settings folder:")}
    />
  );
}

export function LogFolderRow() {
  const path = usePath("get_log_dir_path");
  return <FolderRow label="Logs" path={path} disabled={false} onOpen={() => openLogDir()} />;
}
