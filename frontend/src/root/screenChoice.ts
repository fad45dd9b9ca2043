import type { RootState } from "../state/rootState";

export type ScreenName =
  | "LauncherUpdateOverlay"
  | "GameRunningScreen"
  | "LoadingScreen"
  | "ConnectionErrorScreen"
  | "LoginScreen"
  | "LauncherView";

// A failed update leaves the running launcher in place: the player goes on, and one line says why.
export function updateOverlayShown(s: Pick<RootState, "updateState">): boolean {
  const status = s.updateState?.status;
  return status !== undefined && status !== "NoUpdate" && status !== "Checking" && status !== "Error";
}

export function updateFailureLine(s: Pick<RootState, "updateState">): string | null {
  if (s.updateState?.status !== "Error") return null;
  return `The launcher update could not be installed: ${s.updateState.message}`;
}

export function chooseScreen(
  s: Pick<
    RootState,
    "updateState" | "gameRunning" | "initialCheckPending" | "sessionToken" | "validating" | "connectionError"
  >,
): ScreenName {
  if (updateOverlayShown(s)) return "LauncherUpdateOverlay";
  if (s.gameRunning) return "GameRunningScreen";
  if (s.initialCheckPending || (s.sessionToken === "" && s.validating && s.connectionError === "")) {
    return "LoadingScreen";
  }
  if (s.sessionToken === "" && s.connectionError !== "") return "ConnectionErrorScreen";
  if (s.sessionToken === "") return "LoginScreen";
  return "LauncherView";
}

export function policyDialogShown(
  s: Pick<RootState, "sessionToken" | "activeAccount" | "policies" | "gameRunning" | "updateState">,
): boolean {
  return (
    s.sessionToken !== "" &&
    (s.activeAccount?.token ?? "") !== "" &&
    s.policies.length > 0 &&
    !s.gameRunning &&
    !updateOverlayShown(s)
  );
}

/**
 * Whether the main view last drawn ready (`previous`, its channels loaded) stays on screen, inert, in place of what
 * the rule above chooses now: only while another account's view is being made ready, so an account switch goes
 * from one whole main view to the next without a loading screen or a view without its panel in between. Any
 * other outcome (the sign-in screen, a connection error) replaces it at once.
 */
export function holdsPreviousView(
  s: Pick<RootState, "activeAccount" | "gamesLoaded">,
  screen: ScreenName,
  previous: Pick<RootState, "activeAccount"> | null,
): boolean {
  if (previous === null || s.activeAccount === null) return false;
  if (s.activeAccount.username === previous.activeAccount?.username) return false;
  return screen === "LoadingScreen" || (screen === "LauncherView" && !s.gamesLoaded);
}
