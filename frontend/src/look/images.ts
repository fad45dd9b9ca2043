// The interface's own images. A screen is drawn once the images it shows have loaded and decoded, so it never shows
// its text on a background whose pictures are still missing; every other image loads only after the first screen
// has been painted, so that screen does not wait for pictures it does not show.
import { useEffect, useState } from "react";

/** The nine cells of the parchment that cards and dialogs are drawn on. */
export const PAPER_IMAGES = [
  "/PaperTopLeft.png",
  "/PaperTop.png",
  "/PaperTopRight.png",
  "/PaperLeft.png",
  "/PaperCenter.png",
  "/PaperRight.png",
  "/PaperBottomLeft.png",
  "/PaperBottom.png",
  "/PaperBottomRight.png",
] as const;

/** The pieces of the progress bar. */
export const BAR_IMAGES = [
  "/Bar.png",
  "/BarFrame.png",
  "/BarProgressAnimate.png",
  "/BarTextureAnimate.png",
  "/Shine.png",
  "/BarEndGlow.png",
] as const;

/** Every image of public/ that a style sheet or a component of the interface draws. */
export const INTERFACE_IMAGES = [
  "/GameBackground.png",
  "/LauncherBackground.png",
  "/Download.png",
  "/DownloadPressed2.png",
  ...PAPER_IMAGES,
  "/Input9sliceGradient.png",
  "/DropdownBG.png",
  "/DropUp.png",
  "/Arrow.png",
  "/More.png",
  "/MoreGlowing.png",
  "/NotesTabA.png",
  "/NotesTabB.png",
  "/ScrollBar.png",
  ...BAR_IMAGES,
] as const;

export type InterfaceImage = (typeof INTERFACE_IMAGES)[number];

// One load per image for the life of the page. The decoded images stay referenced, so the web view keeps them in
// its memory cache and a screen drawn later finds them there.
const loads = new Map<string, Promise<void>>();
const loaded = new Set<string>();
const kept: HTMLImageElement[] = [];

function loadImage(url: string): Promise<void> {
  let load = loads.get(url);
  if (!load) {
    const image = new Image();
    image.src = url;
    kept.push(image);
    // An image that fails to load counts as done: its screen then shows without it rather than never.
    load = image
      .decode()
      .catch(() => undefined)
      .then(() => {
        loaded.add(url);
      });
    loads.set(url, load);
  }
  return load;
}

/** Starts loading the given images (once each per page); resolves when every one has loaded and decoded, or failed. */
export function imagesReady(urls: readonly string[]): Promise<void> {
  return Promise.all(urls.map(loadImage)).then(() => undefined);
}

const allLoaded = (urls: readonly string[]) => urls.every((url) => loaded.has(url));

/** False until the given images are ready; true at once when they already are, so a change of screen never blinks. */
export function useImagesReady(urls: readonly string[]): boolean {
  const key = urls.join(" ");
  const [readyKey, setReadyKey] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const wanted = key === "" ? [] : key.split(" ");
    if (!allLoaded(wanted)) void imagesReady(wanted).then(() => live && setReadyKey(key));
    return () => {
      live = false;
    };
  }, [key]);
  return readyKey === key || allLoaded(urls);
}

let restRequested = false;

/** Loads every interface image not loaded yet, once, after the frame being drawn now has been painted. */
export function loadRemainingImagesAfterPaint(): void {
  if (restRequested) return;
  restRequested = true;
  requestAnimationFrame(() => setTimeout(() => void imagesReady(INTERFACE_IMAGES), 0));
}
