// Figures of the self-update overlay: percent, size and rate texts, and the download-rate sampling.
import type { UpdateState } from "../ipc";

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${Math.trunc(bytes)} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function formatRate(bytesPerSecond: number): string {
  if (bytesPerSecond < 1024) return `${Math.round(bytesPerSecond)} B/s`;
  if (bytesPerSecond < 1_048_576) return `${(bytesPerSecond / 1024).toFixed(1)} KB/s`;
  return `${(bytesPerSecond / 1_048_576).toFixed(1)} MB/s`;
}

export interface RateSample {
  rate: number;
  sampleBytes: number;
  sampleTime: number;
}

export function sampleUpdateRate(sample: RateSample, downloaded: number, now: number): RateSample {
  const seconds = (now - sample.sampleTime) / 1000;
  if (seconds <= 0.1) return sample;
  return { rate: (downloaded - sample.sampleBytes) / seconds, sampleBytes: downloaded, sampleTime: now };
}

export interface OverlayView {
  statusLine: string;
  percent: number;
  message1: string;
  estimatedSecondsRemaining?: number;
}

export function describeUpdateState(state: UpdateState, rate: number): OverlayView {
  switch (state.status) {
    case "Available":
      return { statusLine: `Update ${state.version} available`, percent: 0, message1: "" };
    case "Downloading": {
      const { downloaded, total } = state.progress;
      const known = total !== null && total !== 0;
      const percent = known ? Math.min(100, (downloaded / total) * 100) : 0;
      let line = `${formatSize(downloaded)} / ${known ? formatSize(total) : "?"}`;
      if (rate > 0) line += ` (${formatRate(rate)})`;
      const view: OverlayView = { statusLine: "Downloading update...", percent, message1: line };
      if (rate > 0 && known) view.estimatedSecondsRemaining = (total - downloaded) / rate;
      return view;
    }
    case "Ready":
      return { statusLine: "Installing update...", percent: 100, message1: "" };
    case "Error":
      return { statusLine: `Error: ${state.message}`, percent: 0, message1: "" };
    default:
      return { statusLine: "", percent: 0, message1: "" };
  }
}
