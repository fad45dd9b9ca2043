// The sign-in screen: the painted background, a dim layer and the parchment card holding the sign-in form.
import { PaperFrame } from "../look/PaperFrame";
import { EmailConfirmationBanner } from "../policy/EmailConfirmationBanner";
import { LoginForm } from "./LoginForm";

export interface LoginScreenProps {
  username: string;
  setUsername: (username: string) => void;
  rememberMe: boolean;
  setRememberMe: (remember: boolean) => void;
  version: number;
  onLoginSuccess: (username: string, token: string, rememberMe: boolean) => Promise<void>;
  streamerMode: boolean;
  confirmationRequired: boolean;
  onConfirmationRequired: (username: string) => void;
}

export function LoginScreen(props: LoginScreenProps) {
  return (
    <div className="container login-screen">
      <div className="login-screen-scrim" />
      {props.confirmationRequired && <EmailConfirmationBanner />}
      <div className="login-paper-card paper-panel">
        <PaperFrame />
        <LoginForm
          className="main-login-form"
          username={props.username}
          setUsername={props.setUsername}
          rememberMe={props.rememberMe}
          setRememberMe={props.setRememberMe}
          version={props.version}
          streamerMode={props.streamerMode}
          showRememberMe
          showNotice
          showVersionFooter
          onLoginSuccess={props.onLoginSuccess}
          onConfirmationRequired={props.onConfirmationRequired}
        />
      </div>
    </div>
  );
}
