// The progress texts of a patch run and the time-left estimate.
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
    [1, "1 second remaining"],
    [0.2, "1 second remaining"],
    [1.5, "2 seconds remaining"],
    [61, "2 minutes remaining"],
    [60, "1 minute remaining"],
    [3599.5, "60 minutes remaining"],
    [3700, "1h 2m remaining"],
  ])("formats %s s", (t, text) => expect(formatTimeLeft(t)).toBe(text));

  // Each step is (ms since the run's first sample, download bytes, assembly bytes, expected seconds left); both
  // totals are 10,000 unless a case says otherwise.
  type Step = [number, number, number, number];
  it.each<[string, Step[], { download?: number; assembly?: number }]>([
    [
      "nothing before two seconds of samples, then the slower stage's remaining bytes at its own rate",
      [
        [0, 0, 0, 0],
        [1000, 1000, 500, 0],
        [1900, 1900, 950, 0],
        // download 1000 B/s (8,000 left: 8 s), assembly 500 B/s (9,000 left: 18 s)
        [2000, 2000, 1000, 18],
      ],
      {},
    ],
    [
      "a repair from local chunks: nothing to download, the assembly alone",
      [
        [0, 0, 0, 0],
        [2000, 0, 4000, 3],
      ],
      { download: 0 },
    ],
    [
      "the rates are the recent ones: a slow start is forgotten after four seconds",
      [
        [0, 0, 0, 0],
        [4000, 400, 400, 96],
        [8000, 4400, 4400, 5.6],
      ],
      {},
    ],
    [
      "an assembly waiting for bundles follows the download; a stalled download gives no time",
      [
        [0, 0, 0, 0],
        [2000, 2000, 0, 8],
        [6200, 2000, 0, 0],
      ],
      {},
    ],
    [
      "both stages done: no time left, never less than one second before",
      [
        [0, 0, 0, 0],
        [2000, 9990, 9990, 1],
        [3000, 10_000, 10_000, 0],
      ],
      {},
    ],
    [
      "samples closer than 100 ms apart are not taken",
      [
        [0, 0, 0, 0],
        [2000, 2000, 2000, 8],
        [2050, 9000, 9000, 8],
      ],
      {},
    ],
  ])("%s", (_name, steps, totals) => {
    let e = newTimeLeftEstimate();
    const start = 50_000;
    for (const [ms, dl, asm, expected] of steps) {
      const state = processing(
        { bytesCurrent: dl, bytesTotal: totals.download ?? 10_000 },
        { bytesCurrent: asm, bytesTotal: totals.assembly ?? 10_000 },
      );
      e = updateTimeLeft(e, state, start + ms);
      expect(e.timeLeft, `at ${ms} ms`).toBeCloseTo(expected);
    }
    expect(updateTimeLeft(e, { type: "NotInstalled" }, start + 99_000)).toBe(e);
  });
});
