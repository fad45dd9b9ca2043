import { useMemo, useRef } from "react";
import { exit } from "../ipc";
import { SmallButton } from "../look/SmallButton";
import { ProgressBar } from "../progress/ProgressBar";
import type { UpdateState } from "../ipc";
import { type RateSample, describeUpdateState, sampleUpdateRate } from "./updateOverlayMath";

export function LauncherUpdateOverlay({ updateState }: { updateState: UpdateState }) {
  const sample = useRef<RateSample>({ rate: 0, sampleBytes: 0, sampleTime: performance.now() });
  // One sample per arriving state: the root hands a new object for every event.
  const view = useMemo(() => {
    if (updateState.status === "Downloading") {
      sample.current = sampleUpdateRate(sample.current, updateState.progress.downloaded, performance.now());
    }
    return describeUpdateState(updateState, sample.current.rate);
  }, [updateState]);
  return (
    <div className="launcher-update-overlay" role="dialog" aria-label="Updating Launcher">
      <h2 className="launcher-update-title">Updating Launcher</h2>
      <p className="launcher-update-status">{view.statusLine}</p>
      <div className="launcher-update-bar">
        <ProgressBar
          percent={view.percent}
          message1={view.message1}
          message2=""
          estimatedSecondsRemaining={view.estimatedSecondsRemaining}
          sx={{ left: 0, top: 0 }}
        />
      </div>
      <SmallButton
        text="Quit"
        sx={{ marginTop: 20 }}
        onClick={() => {
          exit(0).catch((error) => console.error("Failed to quit the launcher:", error));
        }}
      />
      <p className="launcher-update-note">The launcher must be updated before you can continue.</p>
    </div>
  );
}
