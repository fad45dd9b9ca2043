// The interface is drawn on a fixed 970x700 surface that is scaled into the window by its width only.

export const SURFACE_WIDTH = 970;
export const SURFACE_HEIGHT = 700;

export interface SurfaceLayout {
  scale: number;
  offset: { x: number; y: number };
}

export function computeSurfaceLayout(width: number, height: number, previous: SurfaceLayout): SurfaceLayout {
  if (width === 0 || height === 0) return previous;
  const scale = Math.min(1, Math.max(0.4, width / SURFACE_WIDTH));
  const x = Math.max(0, (width - SURFACE_WIDTH * scale) / 2);
  return { scale, offset: { x, y: 0 } };
}
