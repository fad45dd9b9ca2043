import type { ReactNode } from "react";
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

export interface MessageCardProps {
  /** Added to the screen's classes. */
  screenClass: string;
  title: string;
  message: string;
  busy: boolean;
  /** Under the message: further lines and the row of actions. */
  children: ReactNode;
}

/** A screen of one parchment card: a title, an alert line and what the player can do about it. */
export function MessageCard({ screenClass, title, message, busy, children }: MessageCardProps) {
  return (
    <div className={`container login-screen ${screenClass}`}>
      <div className="login-screen-scrim" />
      <div className="login-paper-card paper-panel" aria-busy={busy}>
        <PaperFrame />
        <div className="login-form">
          <h2 className="login-form-title">{title}</h2>
          <p className="login-error-message" role="alert">
            {message}
          </p>
          {children}
        </div>
      </div>
    </div>
  );
}

export function ConnectionErrorScreen({ message, retrying, onRetry }: ConnectionErrorScreenProps) {
  return (
    <MessageCard screenClass="connection-error-screen" title="Connection error" message={message} busy={retrying}>
      <p className="login-info">Your saved login is still available.</p>
      <div className="login-actions-row">
        <StoneButton text={retrying ? "Retrying..." : "Retry"} blocked={retrying} onClick={onRetry} />
      </div>
    </MessageCard>
  );
}
