import { type KeyboardEvent, useEffect, useRef } from "react";
import type { TwoFactorMethod } from "../account-service/accountService";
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

export function TwoFactorFields({
  challenge,
  method,
  code,
  busy,
  onCodeChange,
  onMethodChange,
  onSubmit,
  onSendEmail,
}: TwoFactorFieldsProps) {
  const info = TWO_FACTOR_METHODS[method];
  const field = useRef<HTMLInputElement>(null);
  // The field takes focus when it appears and when the method changes (a fresh field), and takes it back after a
  // request: a disabled field cannot hold focus, so the focus waits until the field is enabled again.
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
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      onSubmit();
    }
  };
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
          onKeyDown={onKeyDown}
        />
      </div>
      <div className="two-factor-methods" aria-label="Verification methods">
        {challenge.methods
          .filter((m) => m !== method)
          .map((m) => (
            <button
              key={m}
              type="button"
              className="two-factor-link"
              disabled={busy}
              onClick={() => onMethodChange(m)}
            >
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
    </div>
  );
}
