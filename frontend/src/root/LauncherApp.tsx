import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { loadRemainingImagesAfterPaint, useImagesReady } from "../look/images";
import { LauncherUpdateOverlay } from "../screens/LauncherUpdateOverlay";
import { PolicyDialog } from "../policy/PolicyDialog";
import { LauncherView } from "../screens/LauncherView";
import { ConnectionErrorScreen, GameRunningScreen, LoadingScreen } from "../screens/StatusScreens";
import { LoginScreen } from "../signin/LoginScreen";
import { LauncherController } from "./controller";
import { type ScreenName, chooseScreen, holdsPreviousView, policyDialogShown, updateFailureLine } from "./screenChoice";
import { ScreenBoundary } from "./ScreenBoundary";
import { imagesShownWith } from "./screenImages";
import { INTERFACE_VERSION } from "../signin/loginFlow";
import { type RootState, retryingConnection } from "../state/rootState";

/** The screen to show and the state it draws: the last main view drawn ready stands in, inert, while the next
 *  account's view gets ready (see holdsPreviousView). It is noted once a drawing is committed, so a drawing that
 *  React discards notes nothing. */
function useShownScreen(state: RootState) {
  const readyView = useRef<RootState | null>(null);
  const chosen = chooseScreen(state);
  const holding = holdsPreviousView(state, chosen, readyView.current);
  const drawnReady = chosen === "LauncherView" && state.gamesLoaded ? state : null;
  useEffect(() => {
    if (!holding) readyView.current = drawnReady;
  }, [holding, drawnReady]);
  const screen: ScreenName = holding ? "LauncherView" : chosen;
  const viewState = holding && readyView.current !== null ? readyView.current : state;
  return { screen, holding, viewState };
}

export function LauncherApp() {
  const controller = useMemo(() => new LauncherController(), []);
  const state = useSyncExternalStore(controller.store.subscribe, controller.store.get);

  useEffect(() => {
    controller.start(window);
    return () => controller.stop();
  }, [controller]);

  const { screen, holding, viewState } = useShownScreen(state);
  const policyShown = policyDialogShown(state);
  const updateFailure = updateFailureLine(state);
  // Start-up runs at once; only the drawing waits, and only for the images of what is about to be shown.
  const imagesReady = useImagesReady(imagesShownWith(screen, policyShown));
  useEffect(() => {
    if (imagesReady) loadRemainingImagesAfterPaint();
  }, [imagesReady]);

  const active = state.activeAccount;
  return (
    <div className="app-viewport">
      <div
        className="app-surface"
        data-screen={imagesReady ? screen : undefined}
        inert={holding}
        aria-busy={holding || undefined}
        style={{ left: state.offset.x, top: state.offset.y, transform: `scale(${state.scale})` }}
      >
        <ScreenBoundary
          resetKey={`${screen}\n${active?.username ?? ""}\n${active?.token ?? ""}`}
          onSignOut={active && active.token !== "" ? controller.logOutActiveAccount : undefined}
        >
          {imagesReady && <ScreenContent screen={screen} state={state} viewState={viewState} controller={controller} />}
          {imagesReady && updateFailure !== null && (
            <p className="launcher-update-failed" role="status" title={updateFailure}>
              {updateFailure}
            </p>
          )}
          {imagesReady && policyShown && (
            <PolicyDialog
              token={active?.token ?? ""}
              policies={state.policies}
              onPoliciesChanged={controller.setPolicies}
              onStale={controller.reloadPolicies}
              onSessionRejected={controller.rejectSession}
            />
          )}
        </ScreenBoundary>
      </div>
    </div>
  );
}

interface ScreenContentProps {
  screen: ScreenName;
  state: RootState;
  /** What the main view draws: the state, or the last main view drawn ready while it stands in. */
  viewState: RootState;
  controller: LauncherController;
}

function ScreenContent({ screen, state, viewState, controller }: ScreenContentProps) {
  switch (screen) {
    case "LauncherUpdateOverlay":
      return <LauncherUpdateOverlay updateState={state.updateState!} />;
    case "GameRunningScreen":
      return <GameRunningScreen />;
    case "LoadingScreen":
      return <LoadingScreen />;
    case "ConnectionErrorScreen":
      return (
        <ConnectionErrorScreen
          message={state.connectionError}
          retrying={retryingConnection(state)}
          onRetry={controller.onRetryConnection}
        />
      );
    case "LoginScreen":
      return (
        <LoginScreen
          username={state.username}
          setUsername={controller.setUsername}
          rememberMe={state.rememberMe}
          setRememberMe={controller.setRememberMe}
          version={INTERFACE_VERSION}
          onLoginSuccess={controller.completeSignIn}
          streamerMode={state.streamerMode}
          confirmationRequired={state.confirmationAccounts.has(state.username)}
          onConfirmationRequired={controller.addConfirmationAccount}
        />
      );
    default:
      return <LauncherView state={viewState} actions={controller} />;
  }
}
