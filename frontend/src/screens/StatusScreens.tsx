import { PaperFrame } from "../look/PaperFrame";
import { Spinner } from "../look/Spinner";
import { StoneButton } from "../look/StoneButton";

export function GameRunningScreen() {
  return (
    <div className="container game-background game-running-screen">
      <div className="screen-scrim" />
      <p className="status-text game-running-text">Game is running</p>
    </div>
  );
}

export function LoadingScreen() {
  return (
    <div className="container game-background loading-screen">
      <div className="screen-scrim" />
      <div className="loading-row" aria-live="polite">
        <Spinner label="Loading" />
      </div>
    </div>
  );
}

export interface ConnectionErrorScreenProps {
  message: string;
  retrying: boolean;
  onRetry: () => void;
}

export function ConnectionErrorScreen({ message, retrying, onRetry }: ConnectionErrorScreenProps) {
  return (
    <div className="container login-screen connection-error-screen">
      <div className="login-screen-scrim" />
      <div className="login-paper-card paper-panel" aria-busy={retrying}>
        <PaperFrame />
        <div className="login-form">
          <h2 className="login-form-title">Connection error</h2>
          <p className="login-error-message" role="alert">
            {message}
          </p>
          <p className="login-info">Your saved login is still available.</p>
          <div className="login-actions-row">
            <StoneButton text={retrying ? "Retrying..." : "Retry"} blocked={retrying} onClick={onRetry} />
          </div>
        </div>
      </div>
    </div>
  );
}
