// The images each screen shows as soon as it appears: a screen waits for these and for nothing else. Faces shown
// only on a press, a hover or an open menu are not among them; they load after the first screen has been painted.
import { BAR_IMAGES, PAPER_IMAGES, type InterfaceImage } from "../look/images";
import type { ScreenName } from "./screenChoice";

const PAPER: readonly InterfaceImage[] = PAPER_IMAGES;

const SCREEN_IMAGES: Record<ScreenName, readonly InterfaceImage[]> = {
  LoadingScreen: ["/GameBackground.png"],
  GameRunningScreen: ["/GameBackground.png"],
  LoginScreen: ["/GameBackground.png", ...PAPER, "/Input9sliceGradient.png", "/Download.png"],
  ConnectionErrorScreen: ["/GameBackground.png", ...PAPER, "/Download.png"],
  // The game action button is blocked, with the pressed face, until the channel's state is known. An installed
  // channel's verification shows the progress bar a moment after the view appears, so the bar is there whole.
  LauncherView: [
    "/LauncherBackground.png",
    "/Download.png",
    "/DownloadPressed2.png",
    "/DropdownBG.png",
    "/Arrow.png",
    "/More.png",
    ...BAR_IMAGES,
  ],
  LauncherUpdateOverlay: ["/Download.png", ...BAR_IMAGES],
};

/** The images the surface waits for: the screen's own, and the parchment of the policy dialog laid over it. */
export function imagesShownWith(screen: ScreenName, policyDialog: boolean): readonly InterfaceImage[] {
  return policyDialog ? [...SCREEN_IMAGES[screen], ...PAPER] : SCREEN_IMAGES[screen];
}
