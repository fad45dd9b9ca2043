// The interface's own images, loaded and decoded before the first screen is drawn, so no screen shows its text on
// a background whose pictures are still missing.
import { useEffect, useState } from "react";

/** Every image of public/ that a style sheet or a component of the interface draws. */
export const INTERFACE_IMAGES = [
  "/GameBackground.png",
  "/LauncherBackground.png",
  "/Download.png",
  "/DownloadPressed2.png",
  "/PaperTopLeft.png",
  "/PaperTop.png",
  "/PaperTopRight.png",
  "/PaperLeft.png",
  "/PaperCenter.png",
  "/PaperRight.png",
  "/PaperBottomLeft.png",
  "/PaperBottom.png",
  "/PaperBottomRight.png",
  "/Input9sliceGradient.png",
  "/DropdownBG.png",
  "/DropUp.png",
  "/Arrow.png",
  "/More.png",
  "/MoreGlowing.png",
  "/NotesTabA.png",
  "/NotesTabB.png",
  "/ScrollBar.png",
  "/Bar.png",
  "/BarFrame.png",
  "/BarProgressAnimate.png",
  "/BarTextureAnimate.png",
  "/Shine.png",
  "/BarEndGlow.png",
];

// The decoded images stay referenced for the life of the page, so the web view keeps them in its memory cache.
const kept: HTMLImageElement[] = [];

function loadImage(url: string): Promise<void> {
  const image = new Image();
  image.src = url;
  kept.push(image);
  // An image that fails to load counts as done: its screen then shows without it rather than never.
  return image.decode().catch(() => undefined);
}

let interfaceImages: Promise<void> | null = null;

/** Starts loading the interface's images once per page; resolves when every one has loaded and decoded, or failed. */
export function interfaceImagesReady(): Promise<void> {
  interfaceImages ??= Promise.all(INTERFACE_IMAGES.map(loadImage)).then(() => undefined);
  return interfaceImages;
}

/** False until the interface's images are ready. */
export function useInterfaceImagesReady(): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    void interfaceImagesReady().then(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, []);
  return ready;
}
