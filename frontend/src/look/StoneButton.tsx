import { type CSSProperties, useRef } from "react";
import { createStoneClickGate } from "./stoneClick";

export interface StoneButtonProps {
  text: string;
  className?: string;
  sx?: CSSProperties;
  blocked?: boolean;
  onClick?: () => void;
}

/** The stone-faced button; a blocked one shows the pressed face and takes no clicks. */
export function StoneButton({ text, className, sx, blocked = false, onClick }: StoneButtonProps) {
  const gate = useRef(createStoneClickGate());
  const classes = ["stone-button", blocked ? "is-blocked" : "", className ?? ""].filter(Boolean).join(" ");
  return (
    <button type="button" className={classes} style={sx} disabled={blocked} onClick={() => gate.current(blocked, onClick)}>
      {text}
    </button>
  );
}
