// The channel selector at the lower left: a face showing the current channel and a list that unfolds upwards.
import type { CSSProperties } from "react";
import { onActivateKey } from "../look/activateKey";
import type { GameEntry } from "../state/rootState";
import { VISIBLE_ROWS, listHeight, otherChannels, selectorLabel } from "./channelSelector";

export interface GameDropdownProps {
  games: GameEntry[];
  gamesLoaded: boolean;
  current: string;
  setCurrent: (slug: string) => void;
  open: boolean;
  setOpen: (open: boolean) => void;
  sx?: CSSProperties;
}

export function GameDropdown({ games, gamesLoaded, current, setCurrent, open, setOpen, sx }: GameDropdownProps) {
  const rows = otherChannels(games, current);
  const clickable = gamesLoaded && rows.length > 0;
  const toggle = () => clickable && setOpen(!open);
  const choose = (slug: string) => {
    setCurrent(slug);
    setOpen(false);
  };
  return (
    <div className="game-dropdown" style={sx}>
      {open && clickable && (
        <div className="game-dropdown-list" style={{ height: listHeight(rows.length) }}>
          {/* The rows scroll in a box of their own below the list's painted top edge, never over it. */}
          <div
            className="game-dropdown-rows"
            role="listbox"
            style={{ overflowY: rows.length > VISIBLE_ROWS ? "auto" : "hidden" }}
          >
            {rows.map((row) => (
              <div
                key={row.slug}
                className="game-dropdown-row"
                role="option"
                aria-selected={false}
                tabIndex={0}
                onClick={() => choose(row.slug)}
                onKeyDown={onActivateKey(() => choose(row.slug))}
              >
                {row.name}
              </div>
            ))}
          </div>
        </div>
      )}
      <div
        className={`game-dropdown-head${clickable ? " is-clickable" : ""}`}
        role="button"
        aria-haspopup="listbox"
        aria-expanded={open && clickable}
        aria-disabled={!clickable}
        tabIndex={clickable ? 0 : -1}
        onClick={toggle}
        onKeyDown={onActivateKey(toggle)}
      >
        <span className="game-dropdown-arrow" />
        <span className="game-dropdown-label">{selectorLabel(games, gamesLoaded, current)}</span>
      </div>
    </div>
  );
}
