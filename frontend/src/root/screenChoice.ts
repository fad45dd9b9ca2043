import type { RootState } from "../state/rootState";

export type ScreenName =
  | "LauncherUpdateOverlay"
  | "GameRunningScreen"
  | "LoadingScreen"
  | "ConnectionErrorScreen"
  | "LoginScreen"
  | "LauncherView";

export function updateOverlayShown(s: Pick<RootState, "updateState">): boolean {
  return s.updateState !== null && s.updateState.status !== "NoUpdate" && s.updateState.status !== "Checking";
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
