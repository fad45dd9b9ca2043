import type { CSSProperties } from "react";
import type { GameEntry } from "../root/types";

export interface GameDropdownProps {
  games: GameEntry[];
  gamesLoaded: boolean;
  current: string;
  setCurrent: (slug: string) => void;
  open: boolean;
  setOpen: (open: boolean) => void;
  sx?: CSSProperties;
}

/** The other channels, each slug once: it keeps the place of its first entry and the name of its last. */
export function otherChannels(games: GameEntry[], current: string): { slug: string; name: string }[] {
  const rows = new Map<string, string>();
  for (const g of games) if (g.slug !== current) rows.set(g.slug, g.name);
  return [...rows].map(([slug, name]) => ({ slug, name }));
}

export function GameDropdown({ games, gamesLoaded, current, setCurrent, open, setOpen, sx }: GameDropdownProps) {
  const rows = otherChannels(games, current);
  const label = !gamesLoaded ? "Loading..." : (games.find((g) => g.slug === current)?.name ?? "Not Available");
  const clickable = gamesLoaded && rows.length > 0;
  return (
    <div className="game-dropdown" style={sx}>
      {open && clickable && (
        <div className="game-dropdown-list" style={{ height: Math.min(rows.length, 3) * 24 + 10 }}>
          {rows.map((row) => (
            <div
              key={row.slug}
              className="game-dropdown-row"
              onClick={() => {
                setCurrent(row.slug);
                setOpen(false);
              }}
            >
              {row.name}
            </div>
          ))}
        </div>
      )}
      <div
        className={`game-dropdown-head${clickable ? " is-clickable" : ""}`}
        onClick={() => clickable && setOpen(!open)}
      >
        <span className="game-dropdown-arrow" />
        <span className="game-dropdown-label">{label}</span>
      </div>
    </div>
  );
}
