// The sign-in form shared by the sign-in screen and the account dialog: credentials, the two-factor step, the
// error and notice lines and the main button, which repeats exactly the step that failed.
import { type FormEvent, type KeyboardEvent, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { Spinner } from "../look/Spinner";
import { StoneButton } from "../look/StoneButton";
import "./signin.css";
import { MaskedTextInput } from "./MaskedTextInput";
import { TwoFactorFields } from "./TwoFactorFields";
import { useLoginFlow } from "./useLoginFlow";

export const EARLY_DEVELOPMENT_NOTICE =
  "PLEASE NOTE: By registering for, downloading, or logging into Duskhollow, you acknowledge your understanding " +
  "that this game is in early development and not in Early Access, or other form indicative of the game being in " +
  "a ready-for-release state.";

export interface LoginFormProps {
  username: string;
  setUsername: (username: string) => void;
  className?: string;
  rememberMe?: boolean;
  setRememberMe?: (remember: boolean) => void;
  version: number;
  streamerMode: boolean;
  title?: string;
  readOnlyUsername?: boolean;
  /** The password field takes focus whenever the credentials appear, even before an address is typed. */
  focusPassword?: boolean;
  submitText?: string;
  loadingText?: string;
  cancelText?: string;
  onCancel?: () => void;
  showRememberMe?: boolean;
  showNotice?: boolean;
  showVersionFooter?: boolean;
  onLoginSuccess: (username: string, token: string, rememberMe: boolean) => Promise<void> | void;
  onConfirmationRequired?: (username: string) => void;
}

export function LoginForm({
  username,
  setUsername,
  className,
  rememberMe = false,
  setRememberMe,
  version,
  streamerMode,
  title,
  readOnlyUsername = false,
  focusPassword = false,
  submitText = "Login",
  loadingText = "Logging in...",
  cancelText = "Cancel",
  onCancel,
  showRememberMe = false,
  showNotice = false,
  showVersionFooter = false,
  onLoginSuccess,
  onConfirmationRequired,
}: LoginFormProps) {
  const flow = useLoginFlow({ version, onLoginSuccess, onConfirmationRequired });
  const { challenge, method, code, error, notice, isSubmitting, retryAction } = flow.state;
  const [password, setPassword] = useState("");

  // A challenge always returns to an empty password field.
  useEffect(() => {
    if (challenge) setPassword("");
  }, [challenge]);

  // Whenever the credentials appear, the first empty field takes focus (the password when the address is known).
  const form = useRef<HTMLFormElement>(null);
  const usernameKnown = useRef(username !== "");
  usernameKnown.current = username !== "";
  useEffect(() => {
    if (challenge) return;
    const id = focusPassword || usernameKnown.current ? "input-password" : "input-email";
    form.current?.querySelector<HTMLInputElement>(`#${id}`)?.focus();
  }, [focusPassword, challenge]);

  const submit = () => flow.submit(username, password, rememberMe);
  const onFormSubmit = (event: FormEvent) => {
    event.preventDefault();
    submit();
  };
  const onEnter = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submit();
    }
  };

  let mainText = submitText;
  if (isSubmitting) mainText = challenge ? "Verifying..." : loadingText;
  else if (retryAction) mainText = "Retry";
  else if (challenge) mainText = "Verify";

  return (
    <form
      ref={form}
      id="login-form"
      className={["login-form", className ?? ""].filter(Boolean).join(" ")}
      aria-busy={isSubmitting}
      onSubmit={onFormSubmit}
      onKeyDown={(event) => {
        if (event.key === "Escape" && onCancel && !isSubmitting) {
          event.preventDefault();
          event.stopPropagation();
          onCancel();
        }
      }}
      noValidate
    >
      {title && <h2 className="login-form-title">{title}</h2>}
      {!challenge && (
        <div className="login-credentials">
          <label className="login-field-label" htmlFor="input-email">
            Email
            {streamerMode && <span className="streamer-mode-badge">streamer mode</span>}
          </label>
          <div className="login-field-shell">
            <MaskedTextInput
              id="input-email"
              className="login-text-input"
              value={username}
              onChange={setUsername}
              streamerMode={streamerMode}
              readOnly={readOnlyUsername || isSubmitting}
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
              value={password}
              disabled={isSubmitting}
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={onEnter}
            />
          </div>
        </div>
      )}
      {challenge && (
        <TwoFactorFields
          challenge={challenge}
          method={method}
          code={code}
          busy={isSubmitting}
          onCodeChange={flow.setCode}
          onMethodChange={flow.changeMethod}
          onSubmit={submit}
          onSendEmail={flow.sendEmail}
        />
      )}
      {!challenge && showRememberMe && setRememberMe && (
        <div className="login-remember-row">
          <input
            id="input-remember"
            type="checkbox"
            checked={rememberMe}
            disabled={isSubmitting}
            onChange={(e) => setRememberMe(e.target.checked)}
            onKeyDown={(e) => {
              // Enter toggles it as Space does, like every other control here; it never sends the form.
              if (e.key === "Enter") {
                e.preventDefault();
                setRememberMe(!rememberMe);
              }
            }}
          />
          <label htmlFor="input-remember">Remember Login</label>
        </div>
      )}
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
      {isSubmitting ? <Spinner label="Loading" /> : <div className="login-spinner-row is-empty" />}
      <div className="login-actions-row">
        <StoneButton text={mainText} blocked={isSubmitting} onClick={submit} />
        {onCancel && <StoneButton text={cancelText} blocked={isSubmitting} onClick={onCancel} />}
      </div>
      {challenge && (
        <div className="two-factor-back-row">
          <button
            id="back-to-login"
            type="button"
            className="two-factor-link"
            disabled={isSubmitting}
            onClick={flow.restart}
          >
            Back to login
          </button>
        </div>
      )}
      {showNotice && !challenge && <p className="info login-notice">{EARLY_DEVELOPMENT_NOTICE}</p>}
      {showVersionFooter && (
        <p className="info login-version-footer">
          Launcher v{version} -{" "}
          <a
            href="#"
            className="login-logs-link"
            onClick={(e) => {
              e.preventDefault();
              invoke("open_log_dir").catch(() => undefined);
            }}
          >
            Open Logs
          </a>
        </p>
      )}
    </form>
  );
}
