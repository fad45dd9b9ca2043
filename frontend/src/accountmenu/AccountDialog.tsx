// The modal that hosts the sign-in form to add an account or to sign a known one in again.
import { useState } from "react";
import { PaperFrame } from "../look/PaperFrame";
import { ModalBackdrop } from "../look/ModalBackdrop";
import { EmailConfirmationBanner } from "../policy/EmailConfirmationBanner";
import "../policy/modal.css";
import { LoginForm } from "../signin/LoginForm";
import "./accountmenu.css";

export interface AccountDialogProps {
  version: number;
  prefilledEmail?: string | null;
  streamerMode: boolean;
  onAccountAdded: (username: string, token: string, rememberMe: boolean) => Promise<void>;
  onCancel: () => void;
  /** Takes focus on close when the control that opened the dialog has gone (the menu item of a closed menu). */
  fallbackFocus?: () => HTMLElement | null;
}

export function AccountDialog({
  version,
  prefilledEmail,
  streamerMode,
  onAccountAdded,
  onCancel,
  fallbackFocus,
}: AccountDialogProps) {
  const [email, setEmail] = useState(prefilledEmail ?? "");
  const [confirmation, setConfirmation] = useState(false);
  const [rememberMe, setRememberMe] = useState(false);
  const reauth = prefilledEmail !== undefined && prefilledEmail !== null;
  // Escape is the form's Cancel, which waits while a sign-in runs.
  return (
    <ModalBackdrop
      className="is-contained account-dialog-backdrop"
      layer={200}
      fallbackFocus={fallbackFocus}
      onBackdropClick={onCancel}
    >
      {confirmation && <EmailConfirmationBanner />}
      <div className="launcher-modal-card account-dialog-card paper-panel" role="dialog" aria-modal="true" tabIndex={-1}>
        <PaperFrame />
        <LoginForm
          className="account-login-form"
          username={email}
          setUsername={(value) => {
            setEmail(value);
            setConfirmation(false);
          }}
          rememberMe={rememberMe}
          setRememberMe={setRememberMe}
          showRememberMe
          version={version}
          streamerMode={streamerMode}
          title={reauth ? "Re-authenticate" : "Add Account"}
          readOnlyUsername={reauth}
          focusPassword={reauth}
          onCancel={onCancel}
          onLoginSuccess={onAccountAdded}
          onConfirmationRequired={() => setConfirmation(true)}
        />
      </div>
    </ModalBackdrop>
  );
}
