// The drawer's own scroll bar: the content hides its native one, and this track with its image thumb stands in,
// drivable by pointer, wheel and keyboard.
import { type KeyboardEvent, type PointerEvent, type RefObject, useRef } from "react";

export const THUMB_PX = 18;
/** The track's height before it has been measured: the drawer's 476 px less the track's 37 px and 32 px insets. */
export const DEFAULT_TRACK_PX = 407;
const ARROW_STEP_PX = 40;

export interface ScrollPosition {
  top: number;
  max: number;
}

export function thumbOffset(pos: ScrollPosition, trackPx: number): number {
  return (pos.max > 0 ? pos.top / pos.max : 0) * (trackPx - THUMB_PX);
}

/** Where a press at screen position `y` puts the content, as a fraction of its scroll range. */
export function jumpFraction(y: number, trackTop: number, trackScreenPx: number, trackLayoutPx: number): number {
  const thumb = THUMB_PX * (trackLayoutPx > 0 ? trackScreenPx / trackLayoutPx : 1);
  const travel = trackScreenPx - thumb;
  if (!(travel > 0)) return 0;
  return Math.min(1, Math.max(0, (y - trackTop - thumb / 2) / travel));
}

export interface DrawerScrollbarProps {
  content: RefObject<HTMLDivElement | null>;
  position: ScrollPosition;
  trackPx: number;
  track: RefObject<HTMLDivElement | null>;
  label: string;
}

/** Where a key of the scroll bar moves the content's scroll top; undefined for a key that moves nothing. */
function keyedScrollTop(key: string, el: HTMLElement): number | undefined {
  const visible = el.clientHeight;
  const moves: Record<string, () => number> = {
    ArrowDown: () => el.scrollTop + ARROW_STEP_PX,
    ArrowUp: () => el.scrollTop - ARROW_STEP_PX,
    PageDown: () => el.scrollTop + visible,
    PageUp: () => el.scrollTop - visible,
    Home: () => 0,
    End: () => el.scrollHeight - visible,
  };
  return moves[key]?.();
}

/** A press on the track puts the thumb under the pointer, and dragging keeps it there until the pointer lets go. */
function useTrackDrag(content: DrawerScrollbarProps["content"], track: DrawerScrollbarProps["track"]) {
  const dragging = useRef(false);
  const jump = (y: number) => {
    const el = content.current;
    const bar = track.current;
    if (!el || !bar) return;
    const rect = bar.getBoundingClientRect();
    el.scrollTop = jumpFraction(y, rect.top, rect.height, bar.offsetHeight) * (el.scrollHeight - el.clientHeight);
  };
  const endDrag = () => {
    dragging.current = false;
  };
  return {
    onPointerDown: (event: PointerEvent<HTMLDivElement>) => {
      event.currentTarget.setPointerCapture?.(event.pointerId);
      dragging.current = true;
      event.currentTarget.focus({ preventScroll: true });
      jump(event.clientY);
    },
    onPointerMove: (event: PointerEvent<HTMLDivElement>) => {
      if (dragging.current) jump(event.clientY);
    },
    onPointerUp: endDrag,
    onPointerCancel: endDrag,
    onLostPointerCapture: endDrag,
  };
}

export function DrawerScrollbar({ content, position, trackPx, track, label }: DrawerScrollbarProps) {
  const drag = useTrackDrag(content, track);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const el = content.current;
    const top = el ? keyedScrollTop(event.key, el) : undefined;
    if (!el || top === undefined) return;
    event.preventDefault();
    el.scrollTop = top;
  };

  return (
    <div
      ref={track}
      className="news-drawer-scrollbar"
      role="scrollbar"
      aria-label={label}
      aria-controls="news-drawer-content"
      aria-orientation="vertical"
      aria-valuemin={0}
      aria-valuemax={Math.ceil(position.max)}
      aria-valuenow={Math.round(position.top)}
      tabIndex={0}
      {...drag}
      onKeyDown={onKeyDown}
      onWheel={(event) => {
        if (content.current) content.current.scrollTop += event.deltaY;
      }}
    >
      <div className="news-drawer-scroll-thumb" style={{ top: thumbOffset(position, trackPx) }} />
    </div>
  );
}
