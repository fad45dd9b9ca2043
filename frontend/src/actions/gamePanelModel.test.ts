// The game panel's logic: install verification, the states it shows, patch runs, Cancel, and the Play sequence.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../testing/deferred";
import type { AccountCheckResult } from "../account-service/accountService";
import type { GameExit, GameState } from "../ipc/wire";
import type { GameEntry } from "../state/rootState";
import { GamePanelModel, type PanelInputs, errorText } from "./gamePanelModel";
import { panelView, playLabel } from "./panelView";
import { InstallVerifier } from "./verification";

const GAME: GameEntry = { slug: "dhv", name: "Duskhollow", version: "1.2", chunks_url: "c", manifest_url: "m" };
const ready = (version: string): GameState => ({ type: "Ready", data: { version } });
const NOT_INSTALLED: GameState = { type: "NotInstalled" };
const scanning: GameState = { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "FetchingManifest" } } } };
const failed = (message: string): GameState => ({ type: "Error", data: { message, can_retry: false } });

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted back end: commands answer from `answers` (a value, or a function that may return a promise). */
function backEnd(answers: Record<string, unknown | Handler>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  let emit: (s: GameState) => void = () => undefined;
  const invoke = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ name, args });
    if (!(name in answers)) throw `no answer for ${name}`;
    const a = answers[name];
    return (typeof a === "function" ? await (a as Handler)(args) : a) as T;
  };
  const listen = async (_name: string, handler: (s: GameState) => void) => {
    emit = handler;
    return () => (emit = () => undefined);
  };
  return { calls, answers, invoke, listen, emit: (s: GameState) => emit(s), names: () => calls.map((c) => c.name) };
}


function panel(be: ReturnType<typeof backEnd>, verifier: InstallVerifier, over: Partial<PanelInputs> = {}) {
  const inputs: PanelInputs = {
    token: "session",
    game: GAME,
    remoteVersion: "1.2",
    checkLatestVersion: vi.fn(async () => "1.2"),
    onRepairCompleteCheck: vi.fn(),
    validateSessionForLaunch: vi.fn(async (): Promise<AccountCheckResult> => ({ status: "valid", token: "renewed" })),
    confirmGameRunning: vi.fn(async () => false),
    gameClosed: null,
    ...over,
  };
  const model = new GamePanelModel(inputs, { invoke: be.invoke, listen: be.listen, verifier, now: () => Date.now() });
  return { model, inputs };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const view = (m: GamePanelModel, blocks = { maintenanceBlocksLaunch: false, confirmationBlocksLaunch: false }) =>
  panelView(m.getState(), "1.2", blocks);

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ["log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe("install verification", () => {
  it("verifies an installed version once per page, one verification at a time", async () => {
    const patchRuns: ReturnType<typeof deferred>[] = [];
    const be = backEnd({
      get_game_state: ready("1.2"),
      patch: () => {
        const d = deferred();
        patchRuns.push(d);
        return d.promise;
      },
    });
    const verifier = new InstallVerifier(be.invoke);
    const a = verifier.validateInstalledGame(GAME, "1.2");
    const b = verifier.validateInstalledGame({ ...GAME, slug: "dhv_ptr" }, "1.2");
    expect(verifier.validateInstalledGame(GAME, "1.2")).toBe(a);
    await flush();
    expect(patchRuns).toHaveLength(1);
    patchRuns[0].resolve(null);
    expect(await a).toEqual({ state: ready("1.2"), validated: true });
    await flush();
    expect(patchRuns).toHaveLength(2);
    expect(be.calls.find((c) => c.name === "patch")?.args).toEqual({
      slug: "dhv",
      version: "1.2",
      chunksUrl: "c",
      manifestUrl: "m",
      validate: true,
    });
    patchRuns[1].reject("disk full");
    await expect(b).rejects.toBe("disk full");
    const before = be.calls.length;
    await verifier.validateInstalledGame(GAME, "1.2");
    expect(be.calls.length).toBe(before);
    verifier.validateInstalledGame({ ...GAME, slug: "dhv_ptr" }, "1.2").catch(() => undefined);
    await flush();
    expect(be.calls.length).toBeGreaterThan(before);
  });

  it.each([
    ["an older version: no patch", ready("1.1"), false, ready("1.1")],
    ["not installed: no patch", NOT_INSTALLED, false, NOT_INSTALLED],
    ["an interrupted run (empty version) is finished first", ready(""), true, ready("1.2")],
  ])("%s", async (_name, stored, patched, result) => {
    let state = stored;
    const be = backEnd({
      get_game_state: () => state,
      patch: () => {
        state = ready("1.2");
        return null;
      },
    });
    const got = await new InstallVerifier(be.invoke).validateInstalledGame(GAME, "1.2");
    expect(be.names().includes("patch")).toBe(patched);
    expect(got).toEqual({ state: result, validated: patched });
  });
});

describe("a verified version that is no longer installed", () => {
  it.each([
    ["another version of the channel was verified since", (v: InstallVerifier) => v.validateInstalledGame(GAME, "1.3")],
    ["a patch run recorded another version", (v: InstallVerifier) => v.remember("dhv", "1.3", { state: ready("1.3"), validated: true })],
    ["a patch run was started on the channel", (v: InstallVerifier) => v.forgetChannel("dhv")],
  ])("is verified again when %s", async (_name, change) => {
    let state = ready("1.2");
    const be = backEnd({ get_game_state: () => state, patch: null });
    const verifier = new InstallVerifier(be.invoke);
    expect(await verifier.validateInstalledGame(GAME, "1.2")).toEqual({ state: ready("1.2"), validated: true });
    const other = { ...GAME, slug: "dhv_ptr" };
    expect((await verifier.validateInstalledGame(other, "1.2")).validated).toBe(true);
    state = ready("1.3");
    await change(verifier);
    expect(await verifier.validateInstalledGame(GAME, "1.2")).toEqual({ state: ready("1.3"), validated: false });
    // Another channel's files did not change: its verification still holds without a call.
    const calls = be.calls.length;
    expect((await verifier.validateInstalledGame(other, "1.2")).validated).toBe(true);
    expect(be.calls.length).toBe(calls);
  });
});

describe("panel states", () => {
  it("start-up: Checking, the verification's run with Cancel, then Play and Repair", async () => {
    const run = deferred();
    const be = backEnd({ get_game_state: ready("1.2"), patch: () => run.promise });
    const { model } = panel(be, new InstallVerifier(be.invoke));
    expect(view(model).main).toEqual({ text: "Checking...", blocked: true, action: "none" });
    model.start();
    await flush();
    be.emit(scanning);
    expect(view(model)).toMatchObject({ main: { text: "Cancel" }, side: "progress" });
    be.emit(ready("1.2"));
    run.resolve(null);
    await flush();
    expect(view(model)).toMatchObject({ main: { text: "Play", blocked: false, action: "play" }, side: "repair" });
  });

  it("install run: events drive the bar; a late Patching event is ignored until the next run", async () => {
    const run = deferred();
    let stored: GameState = NOT_INSTALLED;
    const be = backEnd({ get_game_state: () => stored, patch: () => run.promise });
    const { model, inputs } = panel(be, new InstallVerifier(be.invoke));
    model.start();
    await flush();
    expect(view(model).main).toMatchObject({ text: "Install", action: "patch" });
    void model.patchRun();
    be.emit(scanning);
    expect(view(model).main.text).toBe("Cancel");
    stored = ready("1.2");
    be.emit(stored);
    run.resolve(null);
    await flush();
    be.emit(scanning);
    expect(view(model).main.text).toBe("Play");
    expect(model.getState().validated).toBe(true);
    expect(inputs.onRepairCompleteCheck).not.toHaveBeenCalled();
  });

  it("update, error with retry, and a patch that fails to start", async () => {
    const be = backEnd({ get_game_state: ready("1.1"), patch: null });
    const { model } = panel(be, new InstallVerifier(be.invoke));
    model.start();
    await flush();
    expect(view(model).main.text).toBe("Update");
    expect(be.names()).not.toContain("patch");
    be.emit(failed("Out of disk space"));
    expect(view(model)).toMatchObject({
      main: { text: "Retry", action: "patch", blocked: false },
      openLogs: true,
      errorLine: { variant: "B", text: "Out of disk space" },
    });
    be.answers.patch = () => Promise.reject("A patch is already running");
    await model.patchRun();
    expect(view(model).errorLine).toEqual({ variant: "B", text: "Out of disk space" });
    be.emit(ready("1.1"));
    expect(view(model).errorLine).toBeNull();
    await model.patchRun();
    expect(view(model)).toMatchObject({ main: { text: "Update" }, errorLine: { variant: "A", text: "A patch is already running" } });
  });

  it("a failed start-up verification shows Error with Retry and Open Logs", async () => {
    const be = backEnd({ get_game_state: () => Promise.reject("Invalid slug") });
    const { model } = panel(be, new InstallVerifier(be.invoke));
    model.start();
    await flush();
    expect(model.getState().shown).toEqual({ type: "Error", data: { message: "Invalid slug", can_retry: true } });
    expect(view(model).openLogs).toBe(true);
  });

  it("Repair that ends Ready calls the update check once", async () => {
    const be = backEnd({ get_game_state: ready("1.2"), patch: null });
    const { model, inputs } = panel(be, new InstallVerifier(be.invoke));
    model.start();
    await flush();
    const repair = model.patchRun(true);
    be.emit(scanning);
    be.emit(ready("1.2"));
    await repair;
    be.emit(ready("1.2"));
    expect(inputs.onRepairCompleteCheck).toHaveBeenCalledTimes(1);
  });

  it("Cancel, then a forced reset: Install shows but stays blocked until a state other than Patching", async () => {
    const be = backEnd({ get_game_state: NOT_INSTALLED, patch: () => new Promise(() => undefined), cancel_patch: null });
    const { model } = panel(be, new InstallVerifier(be.invoke));
    model.start();
    await flush();
    void model.patchRun();
    be.emit(scanning);
    await model.cancel();
    expect(be.names()).toContain("cancel_patch");
    expect(view(model).main.text).toBe("Cancelling...");
    be.answers.get_game_state = scanning;
    await model.cancel();
    expect(view(model).main).toEqual({ text: "Install", blocked: true, action: "patch" });
    be.emit(scanning);
    expect(model.getState().shown).toEqual(NOT_INSTALLED);
    const patches = be.names().filter((n) => n === "patch").length;
    await model.patchRun();
    expect(be.names().filter((n) => n === "patch").length).toBe(patches);
    be.emit(NOT_INSTALLED);
    expect(view(model).main).toEqual({ text: "Install", blocked: false, action: "patch" });
  });

  it("a failed cancel shows its error and returns to Cancel", async () => {
    const be = backEnd({ get_game_state: NOT_INSTALLED, cancel_patch: () => Promise.reject("no run") });
    const { model } = panel(be, new InstallVerifier(be.invoke));
    model.start();
    await flush();
    be.emit(scanning);
    await model.cancel();
    expect(model.getState()).toMatchObject({ cancelRequested: false, error: { text: "no run", opensLogs: false } });
    expect(view(model).main.text).toBe("Cancel");
  });
});

const FAILED_AT_ONCE: GameExit = { status: "exit status: 4", success: false, early: true };

/** What the root and the panel's component do when the root records how the launched game ended. */
function recordEnd(model: GamePanelModel, exit: GameExit | null): boolean {
  model.inputs = { ...model.inputs, gameClosed: exit };
  model.showGameClosed();
  return false;
}

describe("Play", () => {
  async function installed(over: Partial<PanelInputs> = {}, answers: Record<string, unknown> = {}) {
    const be = backEnd({ get_game_state: ready("1.2"), patch: null, start_game: null, ...answers });
    const p = panel(be, new InstallVerifier(be.invoke), over);
    p.model.start();
    await flush();
    return { be, ...p };
  }

  it("launches with the token the launch check hands back", async () => {
    const { be, model } = await installed();
    await model.play();
    expect(be.calls.filter((c) => c.name === "start_game")).toEqual([{ name: "start_game", args: { slug: "dhv", token: "renewed" } }]);
    expect(model.getState().launching).toBe(false);
  });

  it.each([
    ["a newer version is listed", { checkLatestVersion: async () => "1.3" }],
    ["policies are pending", { validateSessionForLaunch: async () => ({ status: "policy_acceptance_required" }) }],
    ["re-authentication is needed", { validateSessionForLaunch: async () => ({ status: "reauthentication_required" }) }],
    ["the e-mail awaits confirmation", { validateSessionForLaunch: async () => ({ status: "confirmation_required" }) }],
  ] as [string, Partial<PanelInputs>][])("launches nothing when %s", async (_name, over) => {
    const { be, model } = await installed(over);
    await model.play();
    expect(be.names()).not.toContain("start_game");
    expect(model.getState().error).toBeNull();
  });

  it.each([
    ["runs: Play stays blocked until the game-running screen replaces the panel", true, true],
    ["has already ended: Play is offered again", false, false],
  ])("a second press after start_game starts no second game; the game %s", async (_name, running, blocked) => {
    const answer = deferred<boolean>();
    const { be, model } = await installed({ confirmGameRunning: () => answer.promise });
    const first = model.play();
    await flush();
    expect(be.names().filter((n) => n === "start_game")).toHaveLength(1);
    void model.play();
    await flush();
    expect(view(model).main).toMatchObject({ text: "Checking...", blocked: true });
    answer.resolve(running);
    await first;
    void model.play();
    await flush();
    expect(be.names().filter((n) => n === "start_game")).toHaveLength(blocked ? 1 : 2);
    expect(view(model).main.blocked).toBe(blocked);
  });

  it.each([
    ["exits with a failure", { status: "exit status: 4", success: false, early: true }, "The game closed right away (exit status: 4). Open Logs to see why."],
    ["is killed by a signal", { status: "signal: 9 (SIGKILL)", success: false, early: true }, "The game closed right away (signal: 9 (SIGKILL)). Open Logs to see why."],
    ["ends well at once", { status: "exit status: 0", success: true, early: true }, ""],
    ["failed after its first seconds", { status: "exit status: 4", success: false, early: false }, ""],
    ["has no recorded end", null, ""],
  ])("a game that is gone when Play hands over and %s gives Play back with this error line: %j", async (_name, exit, line) => {
    const { be, model } = await installed({ confirmGameRunning: async () => recordEnd(model, exit) });
    await model.play();
    // The end is the root's to read and record; the panel only shows the record.
    expect(be.names()).not.toContain("get_game_exit");
    expect(view(model).main).toMatchObject({ text: "Play", blocked: false });
    expect(view(model).errorLine).toEqual(line === "" ? null : { variant: "C", text: line, openLogs: true });
    // Pressing Play again starts afresh: the line goes, and another error line does not offer Open Logs.
    be.answers.start_game = () => Promise.reject("umu-run not found");
    await model.play();
    expect(view(model).errorLine).toEqual({ variant: "C", text: "umu-run not found", openLogs: false });
  });

  it("a panel that replaces the screen of a game that failed at once shows its line once verified, and once", async () => {
    const run = deferred();
    const be = backEnd({ get_game_state: ready("1.2"), patch: () => run.promise, start_game: null });
    const { model } = panel(be, new InstallVerifier(be.invoke), { gameClosed: FAILED_AT_ONCE });
    model.start();
    model.showGameClosed();
    await flush();
    expect(view(model).errorLine).toBeNull();
    run.resolve(null);
    await flush();
    const line = { variant: "C", text: "The game closed right away (exit status: 4). Open Logs to see why.", openLogs: true };
    expect(view(model)).toMatchObject({ main: { text: "Play", blocked: false }, errorLine: line });
    // A patch run clears the line; the same record does not bring it back, a new one does.
    await model.patchRun();
    model.showGameClosed();
    expect(view(model).errorLine).toBeNull();
    const record = { ...FAILED_AT_ONCE };
    recordEnd(model, record);
    expect(view(model).errorLine).toEqual(line);
    // A panel made later for the same channel (a new version, a screen that came back) does not show it again.
    const later = panel(be, new InstallVerifier(be.invoke), { gameClosed: record }).model;
    later.start();
    await flush();
    later.showGameClosed();
    expect(view(later).errorLine).toBeNull();
  });

  it.each([
    ["another version is installed", ready("1.3"), "Update"],
    ["nothing is installed", NOT_INSTALLED, "Install"],
    ["a run is going", scanning, "Cancel"],
  ])("shows the real state instead of stopping silently when %s", async (_name, real, label) => {
    const { be, model } = await installed();
    expect(view(model).main.text).toBe("Play");
    be.answers.get_game_state = real;
    await model.play();
    expect(be.names()).not.toContain("start_game");
    expect(view(model).main.text).toBe(label);
  });

  it("an unavailable check offers Retry with its message; a failed start shows its error", async () => {
    const check = vi.fn(async (): Promise<AccountCheckResult> => ({ status: "unavailable", message: "Service down" }));
    const { be, model } = await installed({ validateSessionForLaunch: check });
    await model.play();
    expect(view(model)).toMatchObject({
      main: { text: "Retry", blocked: false },
      errorLine: { variant: "C", text: "Service down" },
    });
    check.mockResolvedValueOnce({ status: "valid" });
    be.answers.start_game = () => Promise.reject("umu-run not found");
    await model.play();
    expect(model.getState()).toMatchObject({ launchUnavailable: false, error: { text: "umu-run not found", opensLogs: false } });
  });

  it("one sequence at a time; Cancel stops one in flight", async () => {
    const latest = deferred<string | null>();
    const checkLatestVersion = vi.fn(() => latest.promise);
    const { be, model } = await installed({ checkLatestVersion });
    const first = model.play();
    void model.play();
    expect(checkLatestVersion).toHaveBeenCalledTimes(1);
    expect(view(model).main).toMatchObject({ text: "Checking...", blocked: true });
    void model.cancel();
    latest.resolve("1.2");
    await first;
    expect(be.names()).not.toContain("start_game");
  });

  it("labels: blocking flags first, Checking until verified", () => {
    const s = { ...new GamePanelModel({} as PanelInputs).getState(), checking: false, validated: true };
    expect(playLabel(s, { maintenanceBlocksLaunch: true, confirmationBlocksLaunch: true })).toBe("Confirm Email");
    expect(playLabel(s, { maintenanceBlocksLaunch: true, confirmationBlocksLaunch: false })).toBe("Maintenance");
    expect(playLabel({ ...s, validated: false }, { maintenanceBlocksLaunch: false, confirmationBlocksLaunch: false })).toBe(
      "Checking...",
    );
  });
});

describe("errorText", () => {
  it.each([
    ["text", "boom", "boom"],
    ["error object", new Error("bad"), "Error: bad"],
    ["nothing", undefined, "Operation failed. Please try again."],
  ])("%s", (_n, failure, text) => expect(errorText(failure)).toBe(text));
});

describe("Play and token changes", () => {
  it("a renewal by the launch check still launches; a change to another account's token does not", async () => {
    for (const [newToken, launches] of [
      ["renewed", true],
      ["someone-else", false],
    ] as const) {
      const be = backEnd({ get_game_state: ready("1.2"), patch: null, start_game: null });
      const p = panel(be, new InstallVerifier(be.invoke));
      p.inputs.validateSessionForLaunch = async () => {
        p.model.inputs = { ...p.model.inputs, token: newToken };
        p.model.tokenChanged();
        return { status: "valid", token: "renewed" };
      };
      p.model.start();
      await flush();
      await p.model.play();
      expect(be.names().includes("start_game")).toBe(launches);
    }
  });
});
