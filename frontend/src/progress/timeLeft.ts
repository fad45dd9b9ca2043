// Time left of a patch run from the byte counters of the "Processing" phase: downloaded and assembled bytes are
// one measure of work, sampled at most every 100 ms and smoothed so the estimate does not jump.
import type { GameState } from "../ipc/wire";

export interface TimeLeftEstimate {
  lastSampleTime: number;
  lastSampleBytes: number;
  rate: number;
  timeLeft: number;
}

export function newTimeLeftEstimate(now: number): TimeLeftEstimate {
  return { lastSampleTime: now, lastSampleBytes: 0, rate: 0, timeLeft: 0 };
}

/** The estimate after a shown state; states outside the "Processing" phase leave it as it is. */
export function updateTimeLeft(estimate: TimeLeftEstimate, state: GameState | null, now: number): TimeLeftEstimate {
  if (!state || state.type !== "Patching" || state.data.phase.phase !== "Processing") return estimate;
  const { download, assembly } = state.data.phase;
  const work = download.bytesCurrent + assembly.bytesCurrent;
  const remaining = download.bytesTotal + assembly.bytesTotal - work;
  const elapsed = (now - estimate.lastSampleTime) / 1000;
  const gained = work - estimate.lastSampleBytes;
  const next = { ...estimate };
  if (elapsed > 0.1 && gained > 0) {
    const sample = gained / elapsed;
    next.rate = estimate.rate === 0 ? sample : 0.3 * sample + 0.7 * estimate.rate;
    next.lastSampleTime = now;
    next.lastSampleBytes = work;
  }
  if (next.rate > 0 && remaining > 0) next.timeLeft = Math.max(1, remaining / next.rate);
  return next;
}

export function formatTimeLeft(t: number): string {
  if (t < 60) return `${Math.ceil(t)} seconds remaining`;
  if (t < 3600) {
    const n = Math.ceil(t / 60);
    return `${n} ${n === 1 ? "minute" : "minutes"} remaining`;
  }
  const h = Math.floor(t / 3600);
  const m = Math.ceil((t % 3600) / 60);
  return `${h}h ${m}m remaining`;
}
