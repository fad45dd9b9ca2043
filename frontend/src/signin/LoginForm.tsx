// The sign-in form shared by the sign-in screen and the account dialog: credentials, the two-factor step, the
// error and notice lines and the main button, which repeats exactly the step that failed.
import { type RefObject, useEffect, useRef, useState } from "react";
import { onEnterKey } from "../look/activateKey";
import "./signin.css";
import {
  BackToLoginRow,
  CredentialFields,
  LoginActions,
  LoginMessages,
  RememberLoginRow,
  VersionFooter,
  escapeCancels,
  mainButtonText,
} from "./LoginFormParts";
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

/** Whenever the credentials appear, the first empty field takes focus (the password when the address is known). */
function useCredentialFocus(
  form: RefObject<HTMLFormElement | null>,
  username: string,
  focusPassword: boolean,
  challenged: boolean,
) {
  const usernameKnown = useRef(username !== "");
  useEffect(() => {
    usernameKnown.current = username !== "";
  });
  useEffect(() => {
    if (challenged) return;
    const id = focusPassword || usernameKnown.current ? "input-password" : "input-email";
    form.current?.querySelector<HTMLInputElement>(`#${id}`)?.focus();
  }, [form, focusPassword, challenged]);
}

/** The form's flow, its password field and where focus goes, for the form to draw. */
function useLoginForm(props: LoginFormProps, form: RefObject<HTMLFormElement | null>) {
  const { version, onLoginSuccess, onConfirmationRequired } = props;
  const flow = useLoginFlow({ version, onLoginSuccess, onConfirmationRequired });
  const { challenge } = flow.state;
  const [password, setPassword] = useState("");
  // A challenge always returns to an empty password field.
  useEffect(() => {
    if (challenge) setPassword("");
  }, [challenge]);
  useCredentialFocus(form, props.username, props.focusPassword ?? false, challenge !== null);
  const submit = () => flow.submit(props.username, password, props.rememberMe ?? false);
  return { flow, password, setPassword, submit };
}

export function LoginForm(props: LoginFormProps) {
  const { username, rememberMe = false, setRememberMe, onCancel } = props;
  const form = useRef<HTMLFormElement>(null);
  const { flow, password, setPassword, submit } = useLoginForm(props, form);
  const { challenge, method, code, isSubmitting } = flow.state;
  return (
    <form
      ref={form}
      id="login-form"
      className={["login-form", props.className ?? ""].filter(Boolean).join(" ")}
      aria-busy={isSubmitting}
      onSubmit={(event) => {
        event.preventDefault();
        submit();
      }}
      onKeyDown={escapeCancels(isSubmitting ? undefined : onCancel)}
      noValidate
    >
      {props.title && <h2 className="login-form-title">{props.title}</h2>}
      {challenge ? (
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
      ) : (
        <CredentialFields
          username={username}
          setUsername={props.setUsername}
          password={password}
          setPassword={setPassword}
          streamerMode={props.streamerMode}
          readOnlyUsername={props.readOnlyUsername ?? false}
          busy={isSubmitting}
          onEnter={onEnterKey(submit)}
        />
      )}
      {!challenge && props.showRememberMe && setRememberMe && (
        <RememberLoginRow on={rememberMe} set={setRememberMe} busy={isSubmitting} />
      )}
      <LoginMessages error={flow.state.error} notice={flow.state.notice} busy={isSubmitting} />
      <LoginActions
        mainText={mainButtonText(flow.state, props.submitText ?? "Login", props.loadingText ?? "Logging in...")}
        cancelText={props.cancelText ?? "Cancel"}
        busy={isSubmitting}
        onSubmit={submit}
        onCancel={onCancel}
      />
      {challenge && <BackToLoginRow busy={isSubmitting} onBack={flow.restart} />}
      {props.showNotice && !challenge && <p className="info login-notice">{EARLY_DEVELOPMENT_NOTICE}</p>}
      {props.showVersionFooter && <VersionFooter version={props.version} />}
    </form>
  );
}
