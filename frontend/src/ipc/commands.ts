// Every command of the back end and every shell operation the interface calls, with its arguments and its answer,
// and every event it listens to with its payload. `invoke` and `listen` take their types from here, so the
// compiler refuses an unknown name, a wrong argument and a wrong reading of an answer. The back end's command table
// must hold the same names: wire.test.ts compares them with the samples the back end writes.
import type {
  AccountRequest,
  AccountResponse,
  AliasPair,
  DatabaseValues,
  GameExit,
  GameState,
  StoredAccount,
  UpdateState,
} from "./wire";

/** A command's arguments and answer. Only the type matters: the value itself is an empty object. */
interface Command<Args extends object, Result> {
  args: Args;
  result: Result;
}
const command = <Args extends object, Result>() => ({}) as Command<Args, Result>;

type NoArgs = Record<string, never>;
type Slug = { slug: string };

export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;
export type LogLevelNumber = (typeof LogLevel)[keyof typeof LogLevel];

export const COMMANDS = {
  // settings
  load_database: command<NoArgs, DatabaseValues>(),
  save_variable: command<{ variable: string; value: string }, null>(),
  get_streamer_mode: command<NoArgs, boolean>(),
  set_streamer_mode: command<{ enabled: boolean }, null>(),
  // game channels
  get_game_state: command<Slug & { checkVersion: string }, GameState>(),
  is_game_installed: command<Slug, boolean>(),
  get_game_folder_path: command<Slug, string | null>(),
  open_client_files_folder: command<Slug, null>(),
  patch: command<Slug & { version: string; manifestUrl: string; chunksUrl: string; validate: boolean }, null>(),
  cancel_patch: command<NoArgs, null>(),
  start_game: command<Slug & { token: string }, null>(),
  is_game_running: command<NoArgs, boolean>(),
  get_game_exit: command<NoArgs, GameExit | null>(),
  // stored accounts
  add_account: command<{ username: string; token: string }, null>(),
  load_accounts: command<NoArgs, StoredAccount[]>(),
  remove_account: command<{ username: string }, null>(),
  set_active_account: command<{ username: string }, null>(),
  get_active_account: command<NoArgs, StoredAccount | null>(),
  rotate_account_token: command<{ username: string; previousToken: string; token: string }, boolean>(),
  set_alias: command<{ username: string; alias: string }, null>(),
  load_aliases: command<NoArgs, AliasPair[]>(),
  // the outside world
  account_http_request: command<{ request: AccountRequest }, AccountResponse>(),
  fetch_rss: command<{ url: string }, string>(),
  get_machine_id: command<NoArgs, string>(),
  check_for_updates: command<NoArgs, null>(),
  // folders
  open_log_dir: command<NoArgs, null>(),
  get_log_dir_path: command<NoArgs, string | null>(),
  get_client_settings_path: command<NoArgs, string | null>(),
  open_client_settings_folder: command<NoArgs, null>(),
  is_client_settings_supported: command<NoArgs, boolean>(),
  // the shell's own operations
  "plugin:log|log": command<{ level: LogLevelNumber; message: string; location?: string }, null>(),
  "plugin:opener|open_url": command<{ url: string }, null>(),
  "plugin:process|exit": command<{ code: number }, null>(),
  "plugin:process|restart": command<NoArgs, null>(),
};

export type CommandName = keyof typeof COMMANDS;
export type CommandArgs<K extends CommandName> = (typeof COMMANDS)[K]["args"];
export type CommandResult<K extends CommandName> = (typeof COMMANDS)[K]["result"];
/** The arguments after the name: optional for a command that takes none. */
export type CommandArgsParam<K extends CommandName> =
  Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

export interface Events {
  game_state_changed: GameState;
  update_state: UpdateState;
}
export type EventName = keyof Events;
