const CELLS = [
  "top-left",
  "top",
  "top-right",
  "left",
  "center",
  "right",
  "bottom-left",
  "bottom",
  "bottom-right",
] as const;

/** The nine-slice parchment frame; the first child of every "paper-panel" element. */
export function PaperFrame() {
  return (
    <div className="paper-frame" aria-hidden="true">
      {CELLS.map((cell) => (
        <div key={cell} className={`paper-frame-${cell}`} />
      ))}
    </div>
  );
}
