import { openUrl } from "../ipc";
import "../maintenance/maintenance.css";
import { emailConfirmationUrl } from "./emailConfirmationUrl";
import "./policy.css";

/** Asks the player to confirm the account's e-mail address before playing. */
export function EmailConfirmationBanner() {
  const openConfirmation = () => {
    openUrl(emailConfirmationUrl()).catch((error) =>
      console.error("Failed to open account confirmation page:", error),
    );
  };
  return (
    <section
      className="maintenance-banner account-confirmation-banner"
      role="alert"
      aria-live="assertive"
      aria-label="Email confirmation required before playing"
    >
      <svg className="maintenance-banner-icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
        <rect x="3" y="5" width="18" height="14" rx="2" fill="none" strokeWidth="2" />
        <path d="m4 7 8 6 8-6" fill="none" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
      </svg>
      <span className="maintenance-banner-title">Confirm your email address</span>
      <span className="maintenance-banner-separator">•</span>
      <span className="maintenance-banner-window">Required to play</span>
      <span className="maintenance-banner-separator">•</span>
      <button type="button" className="maintenance-banner-details" onClick={openConfirmation}>
        Confirm email
      </button>
    </section>
  );
}
