// Which screen the root shows, and the line a failed launcher update leaves instead of its overlay.
import { describe, expect, it } from "vitest";
import type { UpdateState } from "../ipc";
import { chooseScreen, updateFailureLine, updateOverlayShown } from "./screenChoice";

const signedIn = {
  gameRunning: false,
  initialCheckPending: false,
  sessionToken: "token",
  validating: false,
  connectionError: "",
};

describe("the launcher's own update", () => {
  // Only an update on its way holds the player; one that failed leaves the running launcher usable.
  const cases: [UpdateState | null, boolean, string | null][] = [
    [null, false, null],
    [{ status: "Checking" }, false, null],
    [{ status: "NoUpdate" }, false, null],
    [{ status: "Available", version: "0.28.0" }, true, null],
    [{ status: "Downloading", progress: { downloaded: 1, total: null } }, true, null],
    [{ status: "Ready" }, true, null],
    [
      { status: "Error", message: "Failed to install update: Read-only file system (os error 30)" },
      false,
      "The launcher update could not be installed: Failed to install update: Read-only file system (os error 30)",
    ],
  ];
  it.each(cases)("%j", (updateState, overlay, line) => {
    expect(updateOverlayShown({ updateState })).toBe(overlay);
    expect(chooseScreen({ ...signedIn, updateState })).toBe(overlay ? "LauncherUpdateOverlay" : "LauncherView");
    expect(updateFailureLine({ updateState })).toBe(line);
  });
});
