// What the channel selector shows: its label, the other channels it can switch to, and its list height.
import type { GameEntry } from "../state/rootState";

export const ROW_HEIGHT_PX = 24;
export const VISIBLE_ROWS = 3;

export function selectorLabel(games: GameEntry[], gamesLoaded: boolean, current: string): string {
  if (!gamesLoaded) return "Loading...";
  return games.find((g) => g.slug === current)?.name ?? "Not Available";
}

/** The other channels, each slug once: it keeps the place of its first entry and the name of its last. */
export function otherChannels(games: GameEntry[], current: string): { slug: string; name: string }[] {
  const rows = new Map<string, string>();
  for (const g of games) if (g.slug !== current) rows.set(g.slug, g.name);
  return [...rows].map(([slug, name]) => ({ slug, name }));
}

export function listHeight(rowCount: number): number {
  return Math.min(rowCount, VISIBLE_ROWS) * ROW_HEIGHT_PX + 10;
}
