import type { CSSProperties } from "react";

export interface SmallButtonProps {
  text: string;
  sx?: CSSProperties;
  onClick?: () => void;
}

export function SmallButton({ text, sx, onClick }: SmallButtonProps) {
  return (
    <button type="button" className="button-small" style={sx} onClick={() => onClick?.()}>
      {text}
    </button>
  );
}
