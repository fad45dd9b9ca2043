// Which button, side control and error line the panel shows for its state: the first matching row wins.
import type { PanelState } from "./gamePanelModel";

export type MainAction = "none" | "patch" | "cancel" | "play";
export type SideControl = "none" | "progress" | "indeterminate" | "repair";
/** A: beside Install/Update; B: under an Error state, with Open Logs; C: above Play and Repair. */
export type ErrorLine = { variant: "A" | "B" | "C"; text: string; openLogs?: boolean } | null;

export interface PanelView {
  main: { text: string; blocked: boolean; action: MainAction };
  side: SideControl;
  openLogs: boolean;
  errorLine: ErrorLine;
}

export interface LaunchBlocks {
  maintenanceBlocksLaunch: boolean;
  confirmationBlocksLaunch: boolean;
}

export function playLabel(s: PanelState, blocks: LaunchBlocks): string {
  if (blocks.confirmationBlocksLaunch) return "Confirm Email";
  if (blocks.maintenanceBlocksLaunch) return "Maintenance";
  if (s.launching || !s.validated) return "Checking...";
  if (s.launchUnavailable) return "Retry";
  return "Play";
}

export function panelView(s: PanelState, remoteVersion: string, blocks: LaunchBlocks): PanelView {
  const shown = s.shown;
  const lineA: ErrorLine = s.error !== null ? { variant: "A", text: s.error.text } : null;
  const view = (main: PanelView["main"], side: SideControl = "none", errorLine: ErrorLine = null): PanelView => ({
    main,
    side,
    openLogs: false,
    errorLine,
  });
  if (s.checking && shown.type !== "Patching") {
    return view({ text: "Checking...", blocked: true, action: "none" });
  }
  switch (shown.type) {
    case "NotInstalled":
      return view({ text: "Install", blocked: s.runStillGoing, action: "patch" }, "none", lineA);
    case "Patching":
      return view({ text: s.cancelRequested ? "Cancelling..." : "Cancel", blocked: false, action: "cancel" }, "progress");
    case "PreparingRuntime":
      return view({ text: "Preparing...", blocked: true, action: "none" }, "indeterminate");
    case "Error":
      return {
        ...view({ text: "Retry", blocked: s.runStillGoing, action: "patch" }),
        openLogs: true,
        errorLine: { variant: "B", text: shown.data.message },
      };
    case "Ready":
      if (shown.data.version !== remoteVersion) {
        return view({ text: "Update", blocked: s.runStillGoing, action: "patch" }, "none", lineA);
      }
      return view(
        {
          text: playLabel(s, blocks),
          blocked:
            s.launching || !s.validated || blocks.maintenanceBlocksLaunch || blocks.confirmationBlocksLaunch,
          action: "play",
        },
        "repair",
        s.error !== null ? { variant: "C", text: s.error.text, openLogs: s.error.opensLogs } : null,
      );
  }
}
