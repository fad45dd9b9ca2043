// The two lists of the news drawer: where they come from, how their bodies are read, and the page-wide caches
// that let a new main view show them at once for five minutes.
import { invoke } from "../ipc";
import { type MarkupBounds, oversizedTags } from "./markupBounds";
import {
  OUTSIDE_LIST_LIMIT,
  OUTSIDE_TEXT_CHARS,
  accountServiceOrigin,
  capText,
  webSiteOrigin,
} from "./origins";

export const NEWS_CACHE_MS = 300_000;

export const newsFeedUrl = (): string => `${webSiteOrigin()}/updates?format=rss`;
export const patchNotesUrl = (): string => `${accountServiceOrigin()}/api/launcher/patch_notes`;

export interface NewsItem {
  title: string;
  date: string;
  link: string;
}

/** One element of the service's `patch_notes` array, used as it comes. */
export type PatchNote = Record<string, unknown> | null | undefined;

/**
 * The page of one patch note. The id is outside input, so it is escaped as one path segment; an id of dots alone
 * would still climb out of the patch-note pages (address parsers undo escaped dots), so it gives no page.
 */
export function patchNoteUrl(id: unknown): string | null {
  const text = textOf(id);
  if (text === "" || text === "." || text === ".." || text.length > OUTSIDE_TEXT_CHARS) return null;
  return `${accountServiceOrigin()}/community/patch_notes/${encodeURIComponent(text)}`;
}

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

/** A value from a list shown as plain text: texts and numbers as they are (cut to a line's worth), else nothing. */
export function plainText(value: unknown): string {
  return capText(textOf(value));
}

/**
 * A document type declaration is where entities are defined, and the web view's XML parser expands them without
 * bound: a few hundred bytes of nested entities hang the page for good. No RSS feed needs one, so such a feed is
 * refused before it reaches the parser.
 */
const DECLARATION = /<!\s*(DOCTYPE|ENTITY)/i;

/** The longest news feed read, in characters: real feeds are a small part of it. */
export const NEWS_FEED_MAX_CHARS = 2 * 1024 * 1024;
/** No RSS element needs more than a handful of attributes, nor a tag of more than a few lines. */
export const NEWS_FEED_BOUNDS: MarkupBounds = { maxAttributes: 64, maxTagChars: 4096 };

export function parseNewsFeed(body: string): NewsItem[] {
  if (body.length > NEWS_FEED_MAX_CHARS) throw new Error(`The news feed is longer than ${NEWS_FEED_MAX_CHARS} characters`);
  if (DECLARATION.test(body)) throw new Error("The news feed declares a document type or entities");
  if (oversizedTags(body, NEWS_FEED_BOUNDS).length > 0) {
    throw new Error("The news feed holds a tag with too many attributes or characters");
  }
  const doc = new DOMParser().parseFromString(body, "text/xml");
  const found = doc.getElementsByTagName("item");
  const items: NewsItem[] = [];
  for (let i = 0; i < found.length && items.length < OUTSIDE_LIST_LIMIT; i++) {
    const item = found[i];
    const text = (name: string) => item.getElementsByTagName(name)[0]?.textContent ?? "";
    const link = text("link");
    // A cut address would lead somewhere else: an address too long to be real counts as none.
    const entry = {
      title: capText(text("title")),
      date: capText(text("pubDate")),
      link: link.length > OUTSIDE_TEXT_CHARS ? "" : link,
    };
    if (entry.title !== "" && entry.link !== "") items.push(entry);
  }
  return items;
}

export function parsePatchNotes(body: string): PatchNote[] {
  const doc: unknown = JSON.parse(body);
  if (doc === null) throw new Error("Patch notes answer is null");
  const list = (doc as { patch_notes?: unknown }).patch_notes;
  return Array.isArray(list) ? list.slice(0, OUTSIDE_LIST_LIMIT) : [];
}

/** The date line: a parsable date in the user's locale without the time, anything else unchanged. */
export function formatNewsDate(text: string, locale?: string): string {
  if (text === "") return "";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString(locale);
}

export interface ListSource<T> {
  url: () => string;
  parse: (body: string) => T[];
  cache: { items: T[]; timestamp: number } | null;
  failureLog: string;
  failureText: string;
  emptyText: string;
}

export const newsSource: ListSource<NewsItem> = {
  url: newsFeedUrl,
  parse: parseNewsFeed,
  cache: null,
  failureLog: "Failed to fetch news:",
  failureText: "Unable to load news",
  emptyText: "No news available",
};

export const patchNotesSource: ListSource<PatchNote> = {
  url: patchNotesUrl,
  parse: parsePatchNotes,
  cache: null,
  failureLog: "Failed to fetch patch notes:",
  failureText: "Unable to load patch notes",
  emptyText: "No patch notes available",
};

export function freshCache<T>(source: ListSource<T>, now: number): T[] | null {
  const cache = source.cache;
  return cache && now - cache.timestamp < NEWS_CACHE_MS ? cache.items : null;
}

/** Fetches and parses one list and fills its cache; a failure leaves the cache as it was. */
export async function fetchList<T>(source: ListSource<T>): Promise<T[]> {
  const body = await invoke("fetch_rss", { url: source.url() });
  const items = source.parse(body);
  source.cache = { items, timestamp: Date.now() };
  return items;
}
