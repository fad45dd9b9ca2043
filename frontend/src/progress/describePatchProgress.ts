import type { GameState } from "../ipc/wire";

export interface PatchProgressText {
  progress: number;
  message1: string;
  message2: string;
}

const MB = 1_048_576;
const mb1 = (bytes: number) => (bytes / MB).toFixed(1);

const NONE: PatchProgressText = { progress: 0, message1: "", message2: "" };

export function describePatchProgress(state: GameState | null | undefined): PatchProgressText {
  if (!state || state.type !== "Patching") return NONE;
  const phase = state.data.phase;
  switch (phase.phase) {
    case "Scanning": {
      const scan = phase.progress;
      switch (scan.status) {
        case "FetchingManifest":
          return { progress: 0, message1: "Downloading manifest...", message2: "" };
        case "ValidatingFiles": {
          const progress = scan.files_total > 0 ? (scan.files_checked / scan.files_total) * 100 : 0;
          return {
            progress,
            message1: `Validating: ${scan.files_checked} / ${scan.files_total} files`,
            message2: "",
          };
        }
        case "PlanningWork":
          return { progress: 0, message1: "Preparing download...", message2: "" };
        default:
          return NONE;
      }
    }
    case "Processing": {
      const { download: d, assembly: a } = phase;
      const downloadHalf = d.bytesTotal > 0 ? (d.bytesCurrent / d.bytesTotal) * 50 : 50;
      const assemblyHalf = a.bytesTotal > 0 ? (a.bytesCurrent / a.bytesTotal) * 50 : 0;
      return {
        progress: Math.min(100, downloadHalf + assemblyHalf),
        message1: downloadLine(d.bytesCurrent, d.bytesTotal, d.speed),
        message2: assemblyLine(a.filesCurrent, a.filesTotal, a.bytesCurrent),
      };
    }
    case "Cancelling":
      return { progress: 0, message1: "Cancelling...", message2: "" };
    default:
      return NONE;
  }
}

function downloadLine(current: number, total: number, speed: number | null): string {
  if (total === 0) return "No downloads needed";
  if (current >= total) return "Download complete.";
  if (current > 0) return `Downloading: ${mb1(current)} MB / ${mb1(total)} MB (${mb1(speed ?? 0)} MB/s)`;
  return "Starting download...";
}

function assemblyLine(filesCurrent: number, filesTotal: number, bytesCurrent: number): string {
  if (filesTotal === 0) return "";
  if (filesCurrent >= filesTotal) return "Assembly complete.";
  if (filesCurrent > 0) return `Assembling: ${filesCurrent} / ${filesTotal} files`;
  if (bytesCurrent > 0) return `Assembling: 0 / ${filesTotal} files (${(bytesCurrent / MB).toFixed(0)} MB processed)`;
  return "Waiting to assemble...";
}
