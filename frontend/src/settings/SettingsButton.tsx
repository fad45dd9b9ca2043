// The settings button at the top left; the settings dialog opens from it.
export function SettingsButton() {
  return (
    <div className="launcher-control-anchor" style={{ position: "absolute", left: 30, top: 10 }}>
      <button type="button" className="launcher-top-button" aria-haspopup="dialog">
        <span className="launcher-button-label">Settings</span>
        <span className="launcher-button-chevron">▾</span>
      </button>
    </div>
  );
}
