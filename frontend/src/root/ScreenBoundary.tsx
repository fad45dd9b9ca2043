// What the player keeps when a screen fails to draw: the failure goes to the log, and instead of an empty window a
// plain card offers Sign out and Open Logs. The screens are tried again whenever the screen to show changes.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { openLogDir } from "../ipc";
import { SmallButton } from "../look/SmallButton";
import { StoneButton } from "../look/StoneButton";
import { MessageCard } from "../screens/StatusScreens";

export const SCREEN_FAILED = "Something went wrong while showing this screen.";
export const SIGN_OUT_FAILED = "Unable to sign out. Check your connection and try again.";

export interface ScreenBoundaryProps {
  children: ReactNode;
  /** Names what is shown; a change lets the screens draw again. */
  resetKey: string;
  /** Signs the active account out; absent when nobody is signed in. */
  onSignOut?: () => Promise<void>;
}

interface ScreenBoundaryState {
  failed: boolean;
  resetKey: string;
  signingOut: boolean;
  message: string;
}

export class ScreenBoundary extends Component<ScreenBoundaryProps, ScreenBoundaryState> {
  state: ScreenBoundaryState = { failed: false, resetKey: this.props.resetKey, signingOut: false, message: "" };

  static getDerivedStateFromError(): Partial<ScreenBoundaryState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(
    props: ScreenBoundaryProps,
    state: ScreenBoundaryState,
  ): Partial<ScreenBoundaryState> | null {
    return props.resetKey === state.resetKey
      ? null
      : { failed: false, resetKey: props.resetKey, signingOut: false, message: "" };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("The interface failed to draw its screen:", error, info.componentStack ?? "");
  }

  private signOut = async () => {
    const { onSignOut } = this.props;
    if (!onSignOut || this.state.signingOut) return;
    this.setState({ signingOut: true, message: "" });
    try {
      await onSignOut();
      this.setState({ signingOut: false });
    } catch (error) {
      console.error("Failed to sign out:", error);
      this.setState({ signingOut: false, message: SIGN_OUT_FAILED });
    }
  };

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const { signingOut, message } = this.state;
    return (
      <MessageCard screenClass="screen-failure" title="Something went wrong" message={message || SCREEN_FAILED} busy={signingOut}>
        <div className="login-actions-row">
          {this.props.onSignOut && (
            <StoneButton text={signingOut ? "Signing out..." : "Sign out"} blocked={signingOut} onClick={this.signOut} />
          )}
        </div>
        <SmallButton text="Open Logs" onClick={() => openLogDir()} />
      </MessageCard>
    );
  }
}
