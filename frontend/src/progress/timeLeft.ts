// Time left of a patch run from the byte counters of the "Processing" phase. Download and assembly run side by
// side, so the run ends when the later of the two ends: each stage's remaining bytes are divided by that stage's
// own rate over the last few seconds, and the longer time is the estimate. Nothing is said until about two seconds
// of samples exist, because the first moments of a run (connections opening, a burst from a local chunk) tell
// nothing about its pace.
import type { GameState } from "../ipc/wire";

/** Samples closer together than this are not taken. */
export const SAMPLE_EVERY_MS = 100;
/** How long the run must have been sampled before a time is shown. */
export const FIRST_ESTIMATE_AFTER_MS = 2000;
/** The rates are those over this last stretch of the run. */
export const RATE_WINDOW_MS = 4000;

interface Sample {
  time: number;
  download: number;
  assembly: number;
}

export interface TimeLeftEstimate {
  /** Samples of the run's byte counters, oldest first; the first one is the first sample of the run. */
  samples: Sample[];
  firstSampleTime: number | null;
  /** Seconds; 0 means none. */
  timeLeft: number;
}

export function newTimeLeftEstimate(): TimeLeftEstimate {
  return { samples: [], firstSampleTime: null, timeLeft: 0 };
}

/** Seconds the stage still needs at its rate over the samples; null when it has nothing left or no pace yet. */
function stageSeconds(remaining: number, from: number, to: number, seconds: number): number | null | "stalled" {
  if (remaining <= 0) return null;
  const rate = (to - from) / seconds;
  return rate > 0 ? remaining / rate : "stalled";
}

/** The estimate after a shown state; states outside the "Processing" phase leave it as it is. */
export function updateTimeLeft(estimate: TimeLeftEstimate, state: GameState | null, now: number): TimeLeftEstimate {
  if (!state || state.type !== "Patching" || state.data.phase.phase !== "Processing") return estimate;
  const { download, assembly } = state.data.phase;
  const last = estimate.samples.at(-1);
  if (last !== undefined && now - last.time < SAMPLE_EVERY_MS) return estimate;

  const sample = { time: now, download: download.bytesCurrent, assembly: assembly.bytesCurrent };
  const samples = [...estimate.samples.filter((s) => now - s.time <= RATE_WINDOW_MS), sample];
  const firstSampleTime = estimate.firstSampleTime ?? now;
  const oldest = samples[0];
  const seconds = (now - oldest.time) / 1000;
  let timeLeft = 0;
  if (now - firstSampleTime >= FIRST_ESTIMATE_AFTER_MS && seconds > 0) {
    const stages = [
      stageSeconds(download.bytesTotal - download.bytesCurrent, oldest.download, sample.download, seconds),
      stageSeconds(assembly.bytesTotal - assembly.bytesCurrent, oldest.assembly, sample.assembly, seconds),
    ];
    const known = stages.filter((t): t is number => typeof t === "number");
    // An assembly with bytes left and no pace (waiting for its next bundles) ends no sooner than the download; a
    // stalled download gives no estimate at all.
    if (stages[0] !== "stalled" && known.length > 0) timeLeft = Math.max(1, ...known);
  }
  return { samples, firstSampleTime, timeLeft };
}

export function formatTimeLeft(t: number): string {
  if (t < 60) {
    const n = Math.ceil(t);
    return `${n} ${n === 1 ? "second" : "seconds"} remaining`;
  }
  if (t < 3600) {
    const n = Math.ceil(t / 60);
    return `${n} ${n === 1 ? "minute" : "minutes"} remaining`;
  }
  const h = Math.floor(t / 3600);
  const m = Math.ceil((t % 3600) / 60);
  return `${h}h ${m}m remaining`;
}
