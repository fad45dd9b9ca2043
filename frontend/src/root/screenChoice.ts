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
