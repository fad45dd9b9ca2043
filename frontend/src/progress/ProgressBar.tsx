import { type CSSProperties, useEffect, useRef } from "react";
import { formatTimeLeft } from "./timeLeft";

export interface ProgressBarProps {
  percent: number;
  indeterminate?: boolean;
  message1: string;
  message2: string;
  estimatedSecondsRemaining?: number;
  sx?: CSSProperties;
}

const FULL_WIDTH = 600;

export function ProgressBar({
  percent,
  indeterminate = false,
  message1,
  message2,
  estimatedSecondsRemaining,
  sx,
}: ProgressBarProps) {
  const clamped = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
  const w = (clamped / 100) * FULL_WIDTH;
  const showText = clamped > 0 || indeterminate || message1 !== "" || message2 !== "";
  const timeLeft =
    estimatedSecondsRemaining !== undefined && estimatedSecondsRemaining > 0
      ? `(${formatTimeLeft(estimatedSecondsRemaining)})`
      : "";
  // The fill glides only where it grows from a width already on screen. A bar that appears, or a fill that leaves
  // zero or moves back (a new stage of the run), shows its state at once rather than growing from nothing.
  const shownWidth = useRef<number | null>(null);
  const glides = shownWidth.current !== null && shownWidth.current > 0 && w > shownWidth.current;
  useEffect(() => {
    shownWidth.current = indeterminate ? null : w;
  });
  // The time left shares the second line, so it counts as text there.
  const bothLines = message1 !== "" && (message2 !== "" || timeLeft !== "");
  return (
    <div className={`progress-bar${glides ? "" : " is-still"}`} style={sx} data-percent={clamped}>
      <div className="progress-bar-groove" />
      {showText && (
        <div className="progress-bar-text" style={{ top: bothLines ? -35 : -20 }}>
          <p className="progress-bar-line1">{message1}</p>
          <p className="progress-bar-line2">
            {message2}
            {timeLeft && " "}
            {timeLeft}
          </p>
        </div>
      )}
      {indeterminate ? (
        <div className="progress-indeterminate-track">
          <div className="progress-indeterminate-segment" />
        </div>
      ) : (
        <div className="progress-bar-fill" style={{ width: w }}>
          <div className="progress-bar-highlight" style={{ left: -300 + (800 * clamped) / 100 }} />
        </div>
      )}
      <div className="progress-bar-frame" />
      <div className="progress-bar-shine" />
      <div className="progress-bar-texture" style={{ width: indeterminate ? 0 : w }} />
      {!indeterminate && w > 0 && w < FULL_WIDTH && (
        <div className="progress-bar-glow-clip">
          <div className="progress-bar-glow" style={{ left: w - 30 }} />
        </div>
      )}
    </div>
  );
}
