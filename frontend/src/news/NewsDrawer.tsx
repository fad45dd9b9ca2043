// The news drawer at the right edge of the main view: the web site's news and the game's patch notes, each
// fetched once per drawer unless the page-wide cache is still fresh.
import { type ReactNode, type RefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { DEFAULT_TRACK_PX, DrawerScrollbar, type ScrollPosition } from "./DrawerScrollbar";
import {
  type ListSource,
  type NewsItem,
  type PatchNote,
  fetchList,
  formatNewsDate,
  freshCache,
  newsSource,
  patchNoteUrl,
  patchNotesSource,
  plainText,
} from "./newsFeed";
import { openWebLink } from "./openLink";
import "./news.css";

type Tab = "news" | "patchNotes";

interface ListState<T> {
  items: T[];
  loading: boolean;
  error: string | null;
}

function useDrawerList<T>(source: ListSource<T>): ListState<T> {
  const [state, setState] = useState<ListState<T>>(() => {
    const cached = freshCache(source, Date.now());
    return cached ? { items: cached, loading: false, error: null } : { items: [], loading: true, error: null };
  });
  useEffect(() => {
    if (!state.loading) return;
    let alive = true;
    fetchList(source)
      .then((items) => alive && setState({ items, loading: false, error: null }))
      .catch((error) => {
        console.error(source.failureLog, error);
        if (alive) setState((s) => ({ ...s, loading: false, error: source.failureText }));
      });
    return () => {
      alive = false;
    };
    // Loading happens once, when the drawer is created.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return state;
}

function openLink(address: string | null) {
  const opening = address === null ? Promise.reject(new Error("The item has no address")) : openWebLink(address);
  opening.catch((error) => console.error("Failed to open link:", error));
}

function NewsEntry({ item }: { item: NewsItem }) {
  return (
    <article className="news-drawer-item">
      <div className="news-drawer-title" title={item.title}>
        {item.title}
      </div>
      <div className="news-drawer-date">{formatNewsDate(item.date)}</div>
      <button type="button" className="news-drawer-link" onClick={() => openLink(item.link)}>
        Read More ›
      </button>
    </article>
  );
}

function PatchNoteEntry({ note }: { note: PatchNote }) {
  const title = plainText(note?.title);
  return (
    <article className="news-drawer-item">
      <button
        type="button"
        className="news-drawer-title news-drawer-title-link"
        title={title}
        onClick={() => openLink(patchNoteUrl(note?.id))}
      >
        {title}
      </button>
      <div className="news-drawer-date">{plainText(note?.version)}</div>
      <div className="news-drawer-date">{formatNewsDate(plainText(note?.published_at))}</div>
    </article>
  );
}

function NewsList({ list }: { list: ListState<NewsItem> }) {
  return <TabContent list={list} source={newsSource} render={(item, i) => <NewsEntry key={i} item={item} />} />;
}

function PatchNoteList({ list }: { list: ListState<PatchNote> }) {
  return <TabContent list={list} source={patchNotesSource} render={(note, i) => <PatchNoteEntry key={i} note={note} />} />;
}

function TabContent<T>({
  list,
  source,
  render,
}: {
  list: ListState<T>;
  source: ListSource<T>;
  render: (item: T, i: number) => ReactNode;
}) {
  const message = list.loading ? "Loading..." : (list.error ?? (list.items.length === 0 ? source.emptyText : null));
  if (message !== null) return <p className="news-drawer-message">{message}</p>;
  return <>{list.items.map(render)}</>;
}

/** Where the content is scrolled, for the drawer's own scroll bar, measured again whenever what it shows changes;
 *  the track's length is measured once it is drawn. */
function useDrawerScroll(
  content: RefObject<HTMLDivElement | null>,
  ...shown: [tab: Tab, open: boolean, news: ListState<NewsItem>, notes: ListState<PatchNote>]
) {
  const [position, setPosition] = useState<ScrollPosition>({ top: 0, max: 0 });
  const [trackPx, setTrackPx] = useState(DEFAULT_TRACK_PX);
  const track = useRef<HTMLDivElement>(null);
  const measure = () => {
    const el = content.current;
    if (!el) return;
    const max = Math.max(0, el.scrollHeight - el.clientHeight);
    const top = Math.min(el.scrollTop, max);
    setPosition((p) => (p.top === top && p.max === max ? p : { top, max }));
  };
  const [tab, open, news, notes] = shown;
  useLayoutEffect(measure, [content, tab, open, news, notes]);
  useLayoutEffect(() => {
    if (position.max > 0 && track.current && track.current.offsetHeight > 0) setTrackPx(track.current.offsetHeight);
  }, [position.max]);
  return { position, trackPx, track, measure };
}

/** Focus goes to the News tab when the drawer opens and back to its handle when it closes, by its × or Escape. */
function useDrawerFocus(open: boolean, setOpen: (open: boolean) => void) {
  const toggle = useRef<HTMLButtonElement>(null);
  const newsTab = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => {
    setOpen(false);
    toggle.current?.focus({ preventScroll: true });
  }, [setOpen]);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, close]);
  const focusNewsTab = () => setTimeout(() => newsTab.current?.focus({ preventScroll: true }), 0);
  return { toggle, newsTab, close, focusNewsTab };
}

export function NewsDrawer() {
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<Tab>("news");
  const news = useDrawerList(newsSource);
  const notes = useDrawerList(patchNotesSource);
  const content = useRef<HTMLDivElement>(null);
  const scroll = useDrawerScroll(content, tab, open, news, notes);
  const { toggle, newsTab, close, focusNewsTab } = useDrawerFocus(open, setOpen);

  const onOpen = () => {
    if (content.current) content.current.scrollTop = 0;
    scroll.measure();
    setOpen(true);
    focusNewsTab();
  };

  const chooseTab = (next: Tab) => {
    setTab(next);
    if (content.current) content.current.scrollTop = 0;
  };

  return (
    <>
      <DrawerToggle toggle={toggle} open={open} onOpen={onOpen} />
      <aside
        id="news-drawer"
        className={`news-drawer${open ? " is-open" : ""}`}
        aria-label="News and patch notes"
        aria-hidden={!open}
        inert={!open}
      >
        <div className="news-drawer-field" />
        <DrawerTabs tab={tab} newsTab={newsTab} onChoose={chooseTab} />
        <button type="button" className="news-drawer-close" aria-label="Close news and patch notes" onClick={close}>
          ×
        </button>
        <div
          ref={content}
          id="news-drawer-content"
          className="news-drawer-content"
          role="tabpanel"
          aria-labelledby={tab === "news" ? "news-tab" : "patch-notes-tab"}
          onScroll={scroll.measure}
        >
          {tab === "news" ? <NewsList list={news} /> : <PatchNoteList list={notes} />}
        </div>
        {scroll.position.max > 0 && (
          <DrawerScrollbar
            content={content}
            track={scroll.track}
            position={scroll.position}
            trackPx={scroll.trackPx}
            label={tab === "news" ? "Scroll news" : "Scroll patch notes"}
          />
        )}
      </aside>
    </>
  );
}

interface DrawerToggleProps {
  toggle: RefObject<HTMLButtonElement | null>;
  open: boolean;
  onOpen: () => void;
}

/** The glowing handle at the edge that opens the drawer; hidden, and out of the Tab order, while it is open. */
function DrawerToggle({ toggle, open, onOpen }: DrawerToggleProps) {
  return (
    <button
      ref={toggle}
      type="button"
      className={`news-drawer-toggle${open ? " is-hidden" : ""}`}
      aria-label="Open news and patch notes"
      aria-controls="news-drawer"
      aria-expanded={open}
      tabIndex={open ? -1 : 0}
      onClick={onOpen}
    >
      <span className="news-drawer-toggle-glow" />
    </button>
  );
}

interface DrawerTabsProps {
  tab: Tab;
  newsTab: RefObject<HTMLButtonElement | null>;
  onChoose: (tab: Tab) => void;
}

/** The two tabs, each with the drawer's painted skin that shows it in front. */
function DrawerTabs({ tab, newsTab, onChoose }: DrawerTabsProps) {
  const tabButton = (value: Tab, id: string, text: string) => (
    <button
      type="button"
      role="tab"
      id={id}
      ref={value === "news" ? newsTab : undefined}
      className="news-drawer-tab"
      aria-selected={tab === value}
      aria-controls="news-drawer-content"
      onClick={() => onChoose(value)}
    >
      {text}
    </button>
  );
  return (
    <>
      <img className={`news-drawer-skin${tab === "news" ? " is-active" : ""}`} src="/NotesTabA.png" alt="" draggable={false} />
      <img
        className={`news-drawer-skin${tab === "patchNotes" ? " is-active" : ""}`}
        src="/NotesTabB.png"
        alt=""
        draggable={false}
      />
      <div className="news-drawer-tabs" role="tablist" aria-label="Updates">
        {tabButton("news", "news-tab", "News")}
        {tabButton("patchNotes", "patch-notes-tab", "Patch Notes")}
      </div>
    </>
  );
}
