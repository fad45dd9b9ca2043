// The blocks of the sign-in form that draw one thing each: the credentials, the remember-login choice, the error
// and notice lines with the spinner row, the main and Cancel buttons, and the version footer.
import type { KeyboardEvent } from "react";
import { openLogDir } from "../ipc";
import { Spinner } from "../look/Spinner";
import { StoneButton } from "../look/StoneButton";
import type { LoginFlowState } from "./loginFlow";
import { MaskedTextInput } from "./MaskedTextInput";

export interface CredentialFieldsProps {
  username: string;
  setUsername: (username: string) => void;
  password: string;
  setPassword: (password: string) => void;
  streamerMode: boolean;
  readOnlyUsername: boolean;
  busy: boolean;
  onEnter: (event: KeyboardEvent<HTMLInputElement>) => void;
}

export function CredentialFields(props: CredentialFieldsProps) {
  const { readOnlyUsername, busy, onEnter } = props;
  return (
    <div className="login-credentials">
      <label className="login-field-label" htmlFor="input-email">
        Email
        {props.streamerMode && <span className="streamer-mode-badge">streamer mode</span>}
      </label>
      <div className="login-field-shell">
        <MaskedTextInput
          id="input-email"
          className="login-text-input"
          value={props.username}
          onChange={props.setUsername}
          streamerMode={props.streamerMode}
          readOnly={readOnlyUsername || busy}
          autoComplete="off"
          onKeyDown={onEnter}
          style={readOnlyUsername ? { opacity: 0.7 } : undefined}
        />
      </div>
      <label className="login-field-label" htmlFor="input-password">
        Password
      </label>
      <div className="login-field-shell">
        <input
          id="input-password"
          className="form-input login-text-input"
          type="password"
          autoComplete="current-password"
          value={props.password}
          disabled={busy}
          onChange={(e) => props.setPassword(e.target.value)}
          onKeyDown={onEnter}
        />
      </div>
    </div>
  );
}

export function RememberLoginRow({ on, set, busy }: { on: boolean; set: (on: boolean) => void; busy: boolean }) {
  return (
    <div className="login-remember-row">
      <input
        id="input-remember"
        type="checkbox"
        checked={on}
        disabled={busy}
        onChange={(e) => set(e.target.checked)}
        onKeyDown={(e) => {
          // Enter toggles it as Space does, like every other control here; it never sends the form.
          if (e.key === "Enter") {
            e.preventDefault();
            set(!on);
          }
        }}
      />
      <label htmlFor="input-remember">Remember Login</label>
    </div>
  );
}

/** The error line (keeping its place when empty), the notice and the spinner row. */
export function LoginMessages({ error, notice, busy }: { error: string; notice: string; busy: boolean }) {
  return (
    <>
      <p
        className={`info login-error-message${error ? "" : " is-empty"}`}
        role="alert"
        aria-live="assertive"
        aria-hidden={error ? undefined : true}
      >
        {error || "\u00a0"}
      </p>
      {notice && (
        <p className="two-factor-notice" role="status">
          {notice}
        </p>
      )}
      {busy ? <Spinner label="Loading" /> : <div className="login-spinner-row is-empty" />}
    </>
  );
}

/** The main button's text: what is running, or the step that failed to repeat, or the step to take. */
export function mainButtonText(state: LoginFlowState, submitText: string, loadingText: string): string {
  if (state.isSubmitting) return state.challenge ? "Verifying..." : loadingText;
  if (state.retryAction) return "Retry";
  return state.challenge ? "Verify" : submitText;
}

export interface LoginActionsProps {
  mainText: string;
  cancelText: string;
  busy: boolean;
  onSubmit: () => void;
  /** The Cancel button's action; no Cancel button without it. */
  onCancel?: () => void;
}

export function LoginActions({ mainText, cancelText, busy, onSubmit, onCancel }: LoginActionsProps) {
  return (
    <div className="login-actions-row">
      <StoneButton text={mainText} blocked={busy} onClick={onSubmit} />
      {onCancel && <StoneButton text={cancelText} blocked={busy} onClick={onCancel} />}
    </div>
  );
}

/** Escape anywhere in the form is its Cancel, when there is one to run now; the key goes no further then. */
export function escapeCancels(onCancel: (() => void) | undefined) {
  return (event: KeyboardEvent) => {
    if (event.key !== "Escape" || !onCancel) return;
    event.preventDefault();
    event.stopPropagation();
    onCancel();
  };
}

export function BackToLoginRow({ busy, onBack }: { busy: boolean; onBack: () => void }) {
  return (
    <div className="two-factor-back-row">
      <button id="back-to-login" type="button" className="two-factor-link" disabled={busy} onClick={onBack}>
        Back to login
      </button>
    </div>
  );
}

export function VersionFooter({ version }: { version: number }) {
  return (
    <p className="info login-version-footer">
      Launcher v{version} -{" "}
      <a
        href="#"
        className="login-logs-link"
        onClick={(e) => {
          e.preventDefault();
          openLogDir();
        }}
      >
        Open Logs
      </a>
    </p>
  );
}
