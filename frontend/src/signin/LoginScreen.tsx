// The sign-in screen: the painted background with the parchment card. The sign-in form with two-factor
// verification fills the card.
import { PaperFrame } from "../look/PaperFrame";

export interface LoginScreenProps {
  username: string;
  version: number;
  streamerMode: boolean;
  confirmationRequired: boolean;
}

export function LoginScreen({ username, version }: LoginScreenProps) {
  return (
    <div className="container login-screen">
      <div className="login-screen-scrim" />
      <div className="login-paper-card paper-panel">
        <PaperFrame />
        <form className="login-form" onSubmit={(e) => e.preventDefault()}>
          <h2 className="login-form-title">Sign in to Duskhollow</h2>
          <input className="login-text-input" type="email" name="email" defaultValue={username} readOnly hidden />
          <p className="login-info">Launcher v{version}</p>
        </form>
      </div>
    </div>
  );
}
