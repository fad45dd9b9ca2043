import { type CSSProperties, type KeyboardEvent, useEffect, useState } from "react";

export interface MaskedTextInputProps {
  value: string;
  onChange: (value: string) => void;
  streamerMode: boolean;
  readOnly?: boolean;
  autoComplete?: string;
  onKeyDown?: (event: KeyboardEvent<HTMLInputElement>) => void;
  id?: string;
  className?: string;
  style?: CSSProperties;
}

/** A text field that, in streamer mode, hides what it holds until the player reveals it. */
export function MaskedTextInput({
  value,
  onChange,
  streamerMode,
  readOnly = false,
  autoComplete = "off",
  onKeyDown,
  id,
  className,
  style,
}: MaskedTextInputProps) {
  const [revealed, setRevealed] = useState(false);
  useEffect(() => {
    if (streamerMode) setRevealed(false);
  }, [streamerMode]);
  const hidden = streamerMode && !revealed;
  return (
    <div className="masked-text-input">
      <input
        id={id}
        className={["form-input", className ?? ""].filter(Boolean).join(" ")}
        type={hidden ? "password" : "text"}
        value={value}
        readOnly={readOnly}
        autoComplete={autoComplete}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
        style={streamerMode ? { ...style, paddingRight: 56 } : style}
      />
      {streamerMode && (
        <button
          type="button"
          className="launcher-reveal-toggle masked-text-input-toggle"
          title={revealed ? "Hide" : "Reveal"}
          onClick={() => setRevealed(!revealed)}
        >
          {revealed ? "[hide]" : "[show]"}
        </button>
      )}
    </div>
  );
}
