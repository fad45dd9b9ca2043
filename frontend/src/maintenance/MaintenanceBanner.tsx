// The strip at the bottom of the main view that names the chosen maintenance notice and its time window.
import { openUrl } from "../ipc";
import { type MaintenanceNotice, maintenanceWindowText, safeDetailsUrl } from "./notices";
import "./maintenance.css";

export function MaintenanceBanner({ notice }: { notice: MaintenanceNotice }) {
  const windowText = maintenanceWindowText(notice);
  const details = safeDetailsUrl(notice.details_url);
  const openDetails = () => {
    if (details) openUrl(details).catch((error) => console.error("Failed to open maintenance details:", error));
  };
  return (
    <section
      className={`maintenance-banner maintenance-banner-notice maintenance-banner-${notice.kind}`}
      aria-live={notice.kind === "emergency" ? "assertive" : "polite"}
      aria-label={`${notice.title}: ${windowText}`}
      title={notice.summary ?? undefined}
    >
      <svg className="maintenance-banner-icon" viewBox="0 0 24 24" aria-hidden="true">
        <circle cx="12" cy="12" r="9" />
        <path d="M12 7v5l3 2" />
      </svg>
      <span className="maintenance-banner-title">{notice.title}</span>
      <span className="maintenance-banner-separator" aria-hidden="true">
        •
      </span>
      <span className="maintenance-banner-window">{windowText}</span>
      {details && (
        <>
          <span className="maintenance-banner-separator" aria-hidden="true">
            •
          </span>
          <button type="button" className="maintenance-banner-details" onClick={openDetails}>
            Details
          </button>
        </>
      )}
    </section>
  );
}
