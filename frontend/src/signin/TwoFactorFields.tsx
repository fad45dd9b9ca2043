// The two-factor step of the sign-in form: the code field of the chosen method and the links to the others.
import { useEffect, useRef } from "react";
import type { TwoFactorMethod } from "../account-service/accountService";
import { onEnterKey } from "../look/activateKey";
import type { TwoFactorChallenge } from "./loginFlow";

interface MethodInfo {
  label: string;
  instruction: string;
  maxLength: number;
  inputMode: "numeric" | "text";
}

export const TWO_FACTOR_METHODS: Record<TwoFactorMethod, MethodInfo> = {
  totp: {
    label: "Authenticator app",
    instruction: "Enter the six-digit code from your authenticator app.",
    maxLength: 6,
    inputMode: "numeric",
  },
  email: {
    label: "Email code",
    instruction: "Enter the six-digit code sent to your email. Check spam if it hasn\u2019t arrived.",
    maxLength: 6,
    inputMode: "numeric",
  },
  backup: {
    label: "Backup code",
    instruction: "Enter one of your unused backup codes. Each code can only be used once.",
    maxLength: 9,
    inputMode: "text",
  },
};

export interface TwoFactorFieldsProps {
  challenge: TwoFactorChallenge;
  method: TwoFactorMethod;
  code: string;
  busy: boolean;
  onCodeChange: (code: string) => void;
  onMethodChange: (method: TwoFactorMethod) => void;
  onSubmit: () => void;
  onSendEmail: () => void;
}

/** The code field takes focus when it appears and when the method changes (a fresh field), and takes it back
 *  after a request: a disabled field cannot hold focus, so the focus waits until the field is enabled again. */
function useCodeFieldFocus(busy: boolean, method: TwoFactorMethod) {
  const field = useRef<HTMLInputElement>(null);
  const wantsFocus = useRef(true);
  const focusedMethod = useRef(method);
  useEffect(() => {
    if (focusedMethod.current !== method) {
      focusedMethod.current = method;
      wantsFocus.current = true;
    }
    if (busy) {
      wantsFocus.current = true;
    } else if (wantsFocus.current) {
      wantsFocus.current = false;
      field.current?.focus();
    }
  }, [busy, method]);
  return field;
}

export function TwoFactorFields({ challenge, method, code, busy, onCodeChange, ...links }: TwoFactorFieldsProps) {
  const info = TWO_FACTOR_METHODS[method];
  const field = useCodeFieldFocus(busy, method);
  return (
    <div id="two-factor-fields" className="two-factor-fields">
      <h3 className="two-factor-heading">Two-factor authentication</h3>
      <p id="two-factor-instructions" className="two-factor-instructions">
        {info.instruction}
      </p>
      <label className="login-field-label" htmlFor="input-verification-code">
        {info.label}
      </label>
      <div className="login-field-shell">
        {/* A fresh field per method, so the length limit and keyboard hint start clean. */}
        <input
          key={method}
          ref={field}
          id="input-verification-code"
          className="form-input login-text-input"
          value={code}
          maxLength={info.maxLength}
          inputMode={info.inputMode}
          autoComplete="one-time-code"
          autoCapitalize="off"
          spellCheck={false}
          aria-describedby="two-factor-instructions"
          disabled={busy}
          onChange={(e) => onCodeChange(e.target.value)}
          onKeyDown={onEnterKey(links.onSubmit)}
        />
      </div>
      <MethodLinks methods={challenge.methods} method={method} busy={busy} {...links} />
    </div>
  );
}

interface MethodLinksProps {
  methods: TwoFactorMethod[];
  method: TwoFactorMethod;
  busy: boolean;
  onMethodChange: (method: TwoFactorMethod) => void;
  onSendEmail: () => void;
}

/** The other methods the challenge offers, and Resend for the e-mail method. */
function MethodLinks({ methods, method, busy, onMethodChange, onSendEmail }: MethodLinksProps) {
  return (
    <div className="two-factor-methods" aria-label="Verification methods">
      {methods
        .filter((m) => m !== method)
        .map((m) => (
          <button key={m} type="button" className="two-factor-link" disabled={busy} onClick={() => onMethodChange(m)}>
            Use {TWO_FACTOR_METHODS[m].label.toLowerCase()}
          </button>
        ))}
      {method === "email" && (
        <button
          id="resend-verification-email"
          type="button"
          className="two-factor-link"
          disabled={busy}
          onClick={onSendEmail}
        >
          Resend email code
        </button>
      )}
    </div>
  );
}
