// The interface's side of the wire contract. The back end's own code writes a sample of every record it sends and
// of every command's answer into tests/golden/ (its test fails when they change); here each sample goes through
// the reader the interface really uses, and the fields that reader takes must come out. A renamed or retyped field
// on either side fails one of the two tests.
import { readFileSync, readdirSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_SERVICE_CONNECTION_MESSAGE, callAccountService, classifyAccountResponse } from "../account-service/accountService";
import { GamePanelModel, errorText, gameClosedMessage } from "../actions/gamePanelModel";
import { panelView } from "../actions/panelView";
import { type InstallVerifier, isReadyWith } from "../actions/verification";
import { describePatchProgress } from "../progress/describePatchProgress";
import { LauncherController } from "../root/controller";
import { describeUpdateState } from "../screens/updateOverlayMath";
import { persistRotatedToken } from "../session/session";
import { installFakeShell } from "../testing/fakeShell";
import { invoke } from ".";
import { COMMANDS, type CommandName, type CommandResult } from "./commands";
import type { AccountTransportError, GameState, UpdateState } from "./wire";

const GOLDEN = new URL("../../../tests/golden/", import.meta.url);
const read = <T,>(file: string): T => JSON.parse(readFileSync(new URL(file, GOLDEN), "utf8")) as T;

type Samples<T> = Record<string, T>;
const gameStates = read<Samples<GameState>>("game_state.json");
const updateStates = read<Samples<UpdateState>>("update_state.json");
const commands = read<Record<string, { answer?: unknown; error?: unknown }>>("commands.json");
const errors = read<Record<string, unknown>>("errors.json");

const answer = <K extends CommandName>(name: K): CommandResult<K> => {
  expect(commands[name], `no sample of the answer of ${name}`).toHaveProperty("answer");
  return commands[name].answer as CommandResult<K>;
};

describe("the samples the back end writes", () => {
  it("are all read by this test", () => {
    const files = readdirSync(GOLDEN).filter((f) => f.endsWith(".json"));
    expect(files.sort()).toEqual(["commands.json", "errors.json", "game_state.json", "update_state.json"]);
  });

  it("answer exactly the commands that the interface's command map holds", () => {
    expect(Object.keys(commands).sort()).toEqual(Object.keys(COMMANDS).sort());
  });
});

describe("game states", () => {
  const version = "1.4.2";
  const noBlocks = { maintenanceBlocksLaunch: false, confirmationBlocksLaunch: false };
  // What the panel and its progress line show for each sample: [main button, side control, error line, progress,
  // first progress line, second progress line].
  const shown: Record<string, [string, string, string | null, number, string, string]> = {
    NotInstalled: ["Install", "none", null, 0, "", ""],
    Ready: ["Checking...", "repair", null, 0, "", ""],
    "Ready.Unfinished": ["Update", "none", null, 0, "", ""],
    "Patching.Scanning.FetchingManifest": ["Cancel", "progress", null, 0, "Downloading manifest...", ""],
    "Patching.Scanning.ValidatingFiles": ["Cancel", "progress", null, 25, "Validating: 3 / 12 files", ""],
    "Patching.Scanning.PlanningWork": ["Cancel", "progress", null, 0, "Preparing download...", ""],
    "Patching.Processing": [
      "Cancel",
      "progress",
      null,
      25,
      "Downloading: 5.0 MB / 20.0 MB (1.5 MB/s)",
      "Assembling: 3 / 12 files",
    ],
    "Patching.Processing.SpeedUnknown": [
      "Cancel",
      "progress",
      null,
      25,
      "Downloading: 5.0 MB / 20.0 MB (0.0 MB/s)",
      "Assembling: 3 / 12 files",
    ],
    "Patching.Cancelling": ["Cancel", "progress", null, 0, "Cancelling...", ""],
    PreparingRuntime: ["Preparing...", "indeterminate", null, 0, "", ""],
    Error: ["Retry", "none", "Bundle CRC64 mismatch: the download is corrupt.", 0, "", ""],
    "Error.NoRetry": ["Retry", "none", "Another patch run is in progress.", 0, "", ""],
  };

  it("cover every state the back end writes, and this test knows each", () => {
    expect(Object.keys(gameStates).sort()).toEqual(Object.keys(shown).sort());
  });

  it.each(Object.entries(shown))("%s reaches the panel and its progress line", async (name, expected) => {
    const state = gameStates[name];
    let deliver: (s: GameState) => void = () => undefined;
    const verifier = {
      validateInstalledGame: async () => ({ state: { type: "NotInstalled" }, validated: false }),
      forget: () => undefined,
      remember: () => undefined,
    } as unknown as InstallVerifier;
    const model = new GamePanelModel(
      {
        token: "t",
        game: { slug: "dhv", name: "Duskhollow", version, chunks_url: "c", manifest_url: "m" },
        remoteVersion: version,
        checkLatestVersion: async () => version,
        onRepairCompleteCheck: () => undefined,
        validateSessionForLaunch: async () => ({ status: "valid" }),
        confirmGameRunning: async () => true,
        gameClosed: null,
      },
      {
        invoke: (() => Promise.reject("unused")) as never,
        listen: async (_name, handler) => {
          deliver = handler;
          return () => undefined;
        },
        verifier,
        now: () => 0,
      },
    );
    model.start();
    await vi.waitFor(() => expect(model.getState().checking).toBe(false));
    deliver(state);
    expect(model.getState().shown).toEqual(state);
    const view = panelView(model.getState(), version, noBlocks);
    const progress = describePatchProgress(model.getState().shown);
    expect([view.main.text, view.side, view.errorLine?.text ?? null, progress.progress, progress.message1, progress.message2]).toEqual(expected);
    expect(isReadyWith(state, version)).toBe(name === "Ready");
  });
});

describe("update states", () => {
  const shown: Record<string, [string, number, string]> = {
    Checking: ["", 0, ""],
    Available: ["Update 0.28.0 available", 0, ""],
    Downloading: ["Downloading update...", 25, "1.0 MB / 4.0 MB"],
    "Downloading.SizeUnknown": ["Downloading update...", 0, "1.0 MB / ?"],
    Ready: ["Installing update...", 100, ""],
    Error: ["Error: The update's signature does not verify.", 0, ""],
    NoUpdate: ["", 0, ""],
  };

  it("cover every state the back end writes, and this test knows each", () => {
    expect(Object.keys(updateStates).sort()).toEqual(Object.keys(shown).sort());
  });

  it.each(Object.entries(shown))("%s reaches the update overlay", (name, expected) => {
    const view = describeUpdateState(updateStates[name], 0);
    expect([view.statusLine, view.percent, view.message1]).toEqual(expected);
  });
});

describe("command answers", () => {
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    const fail = (error: unknown) => () => {
      throw error;
    };
    shell = installFakeShell(
      Object.fromEntries(Object.entries(commands).map(([name, s]) => [name, "answer" in s ? s.answer : fail(s.error)])),
    );
  });
  afterEach(() => installFakeShell.reset());

  it("the stored settings, accounts and aliases reach the root state", async () => {
    const root = new LauncherController();
    await root.loadStoredAccounts();
    await root.loadStreamerSettings();
    const s = root.store.get();
    expect(s.connectionError).toBe("");
    expect(s.rememberMe).toBe(true);
    expect(s.currentGame).toBe("dhv_ptr");
    expect(s.accounts).toEqual([
      { username: "alt@duskhollow.test", token: "", rememberMe: false },
      { username: "player@duskhollow.test", token: "tok-2", rememberMe: true },
    ]);
    expect([...s.invalidatedAccounts]).toEqual(["alt@duskhollow.test"]);
    expect(s.activeAccount).toEqual({ username: "player@duskhollow.test", token: "tok-1", rememberMe: true });
    expect(s.username).toBe("player@duskhollow.test");
    expect(s.streamerMode).toBe(true);
    expect([...s.aliases]).toEqual([["player@duskhollow.test", "Wayfarer"]]);
    expect(await root.requestMachineId()).toBe(answer("get_machine_id"));
  });

  it("the account service's reply is read as a valid account, and its transport error as no connection", async () => {
    const reply = await callAccountService({ operation: "me", token: "t" });
    expect(reply.status).toBe(200);
    expect(classifyAccountResponse(reply)).toEqual({ status: "valid" });
    const failure = commands.account_http_request.error as AccountTransportError;
    expect(typeof failure.kind).toBe("string");
    expect(typeof failure.message).toBe("string");
    shell.answers.account_http_request = () => {
      throw failure;
    };
    await expect(callAccountService({ operation: "me", token: "t" })).rejects.toThrow(ACCOUNT_SERVICE_CONNECTION_MESSAGE);
  });

  // Each answer as the interface reads it; the mapped type makes the compiler ask for every command of the map.
  const reads: { [K in CommandName]: (a: CommandResult<K>) => unknown } = {
    load_database: (db) => [typeof db.remember, typeof db.current_game],
    save_variable: (a) => a,
    get_streamer_mode: (a) => a === true,
    set_streamer_mode: (a) => a,
    get_game_state: (s) => isReadyWith(s, "1.4.2"),
    is_game_installed: (a) => a === true,
    get_game_folder_path: (p) => typeof p === "string" && p.endsWith("/dhv"),
    open_client_files_folder: (a) => a,
    patch: (a) => a,
    cancel_patch: (a) => a,
    start_game: (a) => a,
    is_game_running: (a) => a === false,
    get_game_exit: (e) => gameClosedMessage(e),
    add_account: (a) => a,
    load_accounts: (list) => list.map((a) => [typeof a.username, typeof a.token]),
    remove_account: (a) => a,
    set_active_account: (a) => a,
    get_active_account: (a) => a?.username,
    rotate_account_token: (a) => a === true,
    set_alias: (a) => a,
    load_aliases: (pairs) => new Map(pairs).get("player@duskhollow.test"),
    account_http_request: (r) => [r.status, typeof r.data],
    fetch_rss: (text) => text.startsWith("<?xml"),
    get_machine_id: (id) => id.trim() !== "",
    check_for_updates: (a) => a,
    open_log_dir: (a) => a,
    get_log_dir_path: (p) => typeof p === "string",
    get_client_settings_path: (p) => p,
    open_client_settings_folder: (a) => a,
    is_client_settings_supported: (a) => a === false,
    "plugin:log|log": (a) => a,
    "plugin:opener|open_url": (a) => a,
    "plugin:process|exit": (a) => a,
    "plugin:process|restart": (a) => a,
  };
  const expected: { [K in CommandName]: unknown } = {
    load_database: ["boolean", "string"],
    save_variable: null,
    get_streamer_mode: true,
    set_streamer_mode: null,
    get_game_state: true,
    is_game_installed: true,
    get_game_folder_path: true,
    open_client_files_folder: null,
    patch: null,
    cancel_patch: null,
    start_game: null,
    is_game_running: true,
    get_game_exit: "The game closed right away (exit status: 4). Open Logs to see why.",
    add_account: null,
    load_accounts: [
      ["string", "string"],
      ["string", "string"],
    ],
    remove_account: null,
    set_active_account: null,
    get_active_account: "player@duskhollow.test",
    rotate_account_token: true,
    set_alias: null,
    load_aliases: "Wayfarer",
    account_http_request: [200, "object"],
    fetch_rss: true,
    get_machine_id: true,
    check_for_updates: null,
    open_log_dir: null,
    get_log_dir_path: true,
    get_client_settings_path: null,
    open_client_settings_folder: undefined,
    is_client_settings_supported: true,
    "plugin:log|log": null,
    "plugin:opener|open_url": null,
    "plugin:process|exit": null,
    "plugin:process|restart": null,
  };

  it.each(Object.keys(reads) as CommandName[])("%s answers what the interface reads", async (name) => {
    if (!("answer" in commands[name])) {
      // A command that only fails on this platform: its error is a text the interface logs.
      expect(typeof commands[name].error).toBe("string");
      await expect(invoke(name as "open_client_settings_folder")).rejects.toBe(commands[name].error);
      return;
    }
    const read = reads[name] as (a: unknown) => unknown;
    expect(read(await invoke(name as "load_database"))).toEqual(expected[name]);
  });

  it("a rotated token is kept only when the back end answers true", async () => {
    expect(await persistRotatedToken({ username: "player@duskhollow.test", token: "tok-1", rememberMe: true }, "tok-2")).toBe(
      true,
    );
  });
});

describe("errors", () => {
  it("are texts that the panel shows as they are", () => {
    for (const [name, error] of Object.entries(errors)) {
      expect(typeof error, name).toBe("string");
      expect(errorText(error)).toBe(error);
    }
  });
});

// Never called: each line must not compile, which `tsc` checks through the @ts-expect-error marks.
export async function rejectedByTheCompiler(): Promise<void> {
  // @ts-expect-error an unknown command
  await invoke("load_databse");
  // @ts-expect-error a missing argument
  await invoke("get_game_state", { slug: "dhv" });
  // @ts-expect-error an argument of the wrong type
  await invoke("set_streamer_mode", { enabled: "yes" });
  // @ts-expect-error arguments for a command that takes them
  await invoke("is_game_installed");
  // @ts-expect-error a wrong reading of the answer
  const installed: string = await invoke("is_game_installed", { slug: "dhv" });
  void installed;
}
