import { describe, expect, it } from "vitest";
import { describePatchProgress } from "./describePatchProgress";
import type { GameState } from "../ipc/wire";
import { formatTimeLeft, newTimeLeftEstimate, updateTimeLeft } from "./timeLeft";

const MiB = 1_048_576;
const processing = (d: Partial<Record<string, number>>, a: Partial<Record<string, number>>): GameState => ({
  type: "Patching",
  data: {
    phase: {
      phase: "Processing",
      download: { bytesCurrent: 0, bytesTotal: 0, bytesSaved: 0, speed: 0, ...d },
      assembly: { filesCurrent: 0, filesTotal: 0, bytesCurrent: 0, bytesTotal: 0, ...a },
    },
  },
});

describe("describePatchProgress", () => {
  it.each<[string, GameState, number, string, string]>([
    ["not patching", { type: "Ready", data: { version: "1" } }, 0, "", ""],
    ["manifest", { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "FetchingManifest" } } } }, 0, "Downloading manifest...", ""],
    [
      "validating none",
      { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "ValidatingFiles", files_checked: 0, files_total: 0 } } } },
      0,
      "Validating: 0 / 0 files",
      "",
    ],
    [
      "validating half",
      { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "ValidatingFiles", files_checked: 5, files_total: 10 } } } },
      50,
      "Validating: 5 / 10 files",
      "",
    ],
    ["planning", { type: "Patching", data: { phase: { phase: "Scanning", progress: { status: "PlanningWork" } } } }, 0, "Preparing download...", ""],
    ["cancelling", { type: "Patching", data: { phase: { phase: "Cancelling" } } }, 0, "Cancelling...", ""],
    ["nothing to do", processing({}, {}), 50, "No downloads needed", ""],
    ["half assembled, no download", processing({}, { filesTotal: 4, filesCurrent: 2, bytesTotal: 100, bytesCurrent: 50 }), 75, "No downloads needed", "Assembling: 2 / 4 files"],
    [
      "downloading",
      processing({ bytesCurrent: 10 * MiB, bytesTotal: 40 * MiB, speed: 2 * MiB }, { filesTotal: 12 }),
      12.5,
      "Downloading: 10.0 MB / 40.0 MB (2.0 MB/s)",
      "Waiting to assemble...",
    ],
    [
      "assembly bytes only",
      processing({ bytesCurrent: 1, bytesTotal: 1 }, { filesTotal: 12, bytesCurrent: 3_800_000, bytesTotal: 7_600_000 }),
      75,
      "Download complete.",
      "Assembling: 0 / 12 files (4 MB processed)",
    ],
    ["not started", processing({ bytesTotal: 10 }, { filesTotal: 3, filesCurrent: 3 }), 0, "Starting download...", "Assembly complete."],
    ["capped", processing({ bytesCurrent: 20, bytesTotal: 10 }, { bytesCurrent: 20, bytesTotal: 10 }), 100, "Download complete.", ""],
  ])("%s", (_n, state, progress, m1, m2) => {
    expect(describePatchProgress(state)).toEqual({ progress, message1: m1, message2: m2 });
  });
});

describe("time left", () => {
  it.each([
    [59.2, "60 seconds remaining"],
    [1, "1 seconds remaining"],
    [61, "2 minutes remaining"],
    [60, "1 minute remaining"],
    [3599.5, "60 minutes remaining"],
    [3700, "1h 2m remaining"],
  ])("formats %s s", (t, text) => expect(formatTimeLeft(t)).toBe(text));

  it("samples at most every 100 ms, smooths and keeps the old rate between samples", () => {
    let e = newTimeLeftEstimate(0);
    const at = (dl: number, now: number) => (e = updateTimeLeft(e, processing({ bytesCurrent: dl, bytesTotal: 10_000 }, {}), now));
    at(1000, 1000); // first sample: 1000 B/s
    expect(e.rate).toBe(1000);
    expect(e.timeLeft).toBe(9);
    at(1500, 1050); // too soon: no sample, remaining recomputed with the old rate
    expect(e.rate).toBe(1000);
    expect(e.lastSampleTime).toBe(1000);
    expect(e.timeLeft).toBe(8.5);
    at(3500, 2000); // 2500 B over 1 s -> 0.3*2500 + 0.7*1000
    expect(e.rate).toBeCloseTo(1450);
    at(3500, 3000); // no gain: no sample
    expect(e.lastSampleTime).toBe(2000);
    at(9999.9, 100000);
    expect(e.timeLeft).toBe(1); // never below one second
    const untouched = updateTimeLeft(e, { type: "NotInstalled" }, 200000);
    expect(untouched).toBe(e);
  });
});
