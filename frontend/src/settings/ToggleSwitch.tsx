// The on/off switch of the settings card, worked by a click, the space bar or Enter.
import type { KeyboardEvent } from "react";

export function ToggleSwitch({ on, onClick, labelledBy }: { on: boolean; onClick: () => void; labelledBy?: string }) {
  const onKeyDown = (event: KeyboardEvent<HTMLSpanElement>) => {
    if (event.key !== " " && event.key !== "Enter") return;
    event.preventDefault();
    onClick();
  };
  return (
    <span
      className={`launcher-toggle${on ? " is-on" : ""}`}
      role="switch"
      aria-checked={on}
      aria-labelledby={labelledBy}
      tabIndex={0}
      onClick={onClick}
      onKeyDown={onKeyDown}
    >
      <span className="launcher-toggle-knob" />
    </span>
  );
}
