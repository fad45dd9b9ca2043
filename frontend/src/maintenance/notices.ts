// Maintenance notices of the account service's launcher status document: reading and checking them, choosing the
// one that matters to the current channel, and the texts and link of its banner.
import { invoke } from "../ipc";
import {
  OUTSIDE_LIST_LIMIT,
  OUTSIDE_SHORT_TEXT_CHARS,
  OUTSIDE_TEXT_CHARS,
  accountServiceOrigin,
  capText,
  makerWebDomain,
} from "../news/origins";

export const launcherStatusUrl = (): string => `${accountServiceOrigin()}/api/launcher/status`;
export const UNSUCCESSFUL_STATUS = "Launcher status API returned an unsuccessful response";

export type NoticeKind = "planned" | "emergency";
export type NoticeState = "scheduled" | "in_progress" | "resolved";

export interface MaintenanceNotice {
  id: string;
  kind: NoticeKind;
  state: NoticeState;
  title: string;
  summary: string | null;
  starts_at: string | null;
  ends_at: string | null;
  details_url: string | null;
  affected_game_slugs: string[];
  blocks_launch: boolean;
  updated_at: string | null;
}

const KINDS: readonly string[] = ["planned", "emergency"];
const STATES: readonly string[] = ["scheduled", "in_progress", "resolved"];

function trimmedText(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
}

/** A text shown on the banner, cut to what its place can show. */
function shownText(value: unknown, limit: number): string | null {
  const text = trimmedText(value);
  return text === null ? null : capText(text, limit);
}

/** A time or an address: one too long to be real counts as none, as a cut one would mean something else. */
function wholeText(value: unknown, limit: number): string | null {
  const text = trimmedText(value);
  return text !== null && text.length <= limit ? text : null;
}

/** One notice as sent, checked; null when it cannot be used. */
export function readNotice(value: unknown): MaintenanceNotice | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const id = typeof raw.id === "string" ? raw.id : typeof raw.id === "number" ? String(raw.id) : "";
  if (id === "" || id.length > OUTSIDE_SHORT_TEXT_CHARS) return null;
  if (typeof raw.kind !== "string" || !KINDS.includes(raw.kind)) return null;
  if (typeof raw.state !== "string" || !STATES.includes(raw.state)) return null;
  const kind = raw.kind as NoticeKind;
  return {
    id,
    kind,
    state: raw.state as NoticeState,
    title:
      shownText(raw.title, OUTSIDE_SHORT_TEXT_CHARS) ??
      (kind === "emergency" ? "Emergency Maintenance" : "Planned Maintenance"),
    summary: shownText(raw.summary, OUTSIDE_TEXT_CHARS),
    starts_at: wholeText(raw.starts_at, OUTSIDE_SHORT_TEXT_CHARS),
    ends_at: wholeText(raw.ends_at, OUTSIDE_SHORT_TEXT_CHARS),
    details_url: wholeText(raw.details_url, OUTSIDE_TEXT_CHARS),
    affected_game_slugs: Array.isArray(raw.affected_game_slugs)
      ? raw.affected_game_slugs
          .slice(0, OUTSIDE_LIST_LIMIT)
          .filter((s): s is string => typeof s === "string" && s !== "" && s.length <= OUTSIDE_SHORT_TEXT_CHARS)
      : [],
    blocks_launch: raw.blocks_launch === true,
    updated_at: wholeText(raw.updated_at, OUTSIDE_SHORT_TEXT_CHARS),
  };
}

/** The valid notices of a status document's text; throws for a body that is no JSON or a rejected document. */
export function readStatusDocument(body: string): MaintenanceNotice[] {
  const doc: unknown = JSON.parse(body);
  if (typeof doc !== "object" || doc === null || Array.isArray(doc) || (doc as { status?: unknown }).status !== 0) {
    throw new Error(UNSUCCESSFUL_STATUS);
  }
  const list = (doc as { maintenance_notices?: unknown }).maintenance_notices;
  if (!Array.isArray(list)) return [];
  return list
    .slice(0, OUTSIDE_LIST_LIMIT)
    .map(readNotice)
    .filter((n): n is MaintenanceNotice => n !== null);
}

export async function fetchMaintenanceNotices(): Promise<MaintenanceNotice[]> {
  return readStatusDocument(await invoke("fetch_rss", { url: launcherStatusUrl() }));
}

const ISO_DATE_TIME = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?)(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

/**
 * An ISO 8601 date-time as milliseconds, or null. A time without a zone is local time. Only ISO forms are
 * taken, so the browser's lenient parser cannot turn free text into a date.
 */
export function parseNoticeTime(text: string | null): number | null {
  if (text === null) return null;
  const m = ISO_DATE_TIME.exec(text.trim());
  if (!m) return null;
  let zone = (m[3] ?? "").toUpperCase();
  if (/^[+-]\d{2}$/.test(zone)) zone += ":00";
  else if (/^[+-]\d{4}$/.test(zone)) zone = `${zone.slice(0, 3)}:${zone.slice(3)}`;
  const ms = Date.parse(`${m[1]}T${m[2].replace(",", ".")}${zone}`);
  return Number.isNaN(ms) ? null : ms;
}

function score(notice: MaintenanceNotice): number {
  return (
    (notice.state === "in_progress" ? 1000 : 0) +
    (notice.kind === "emergency" ? 100 : 0) +
    (notice.blocks_launch ? 10 : 0)
  );
}

/** The notice most relevant to the channel `slug` (empty when none is chosen) at time `now`. */
export function selectMaintenanceNotice(
  notices: readonly MaintenanceNotice[],
  slug: string,
  now: number = Date.now(),
): MaintenanceNotice | null {
  const candidates = notices
    .map((notice, order) => ({ notice, order, start: parseNoticeTime(notice.starts_at) ?? Infinity }))
    .filter(({ notice }) => {
      if (notice.state === "resolved") return false;
      const end = parseNoticeTime(notice.ends_at);
      if (end !== null && end <= now) return false;
      const slugs = notice.affected_game_slugs;
      return slug === "" || slugs.length === 0 || slugs.includes(slug);
    });
  candidates.sort(
    (a, b) =>
      score(b.notice) - score(a.notice) || (a.start === b.start ? 0 : a.start < b.start ? -1 : 1) || a.order - b.order,
  );
  return candidates[0]?.notice ?? null;
}

/** Launching is blocked only by the chosen notice, while it is in progress and says so. */
export function maintenanceBlocksLaunch(notice: MaintenanceNotice | null): boolean {
  return notice !== null && notice.state === "in_progress" && notice.blocks_launch;
}

const DATE_TIME: Intl.DateTimeFormatOptions = {
  month: "short",
  day: "numeric",
  hour: "numeric",
  minute: "2-digit",
  timeZoneName: "short",
};
const TIME: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit", timeZoneName: "short" };

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The time window of a notice in the user's locale and time zone. */
export function maintenanceWindowText(notice: MaintenanceNotice, locale?: string): string {
  const startMs = parseNoticeTime(notice.starts_at);
  const endMs = parseNoticeTime(notice.ends_at);
  const dateTime = (d: Date) => d.toLocaleString(locale, DATE_TIME);
  const time = (d: Date) => d.toLocaleTimeString(locale, TIME);
  const start = startMs === null ? null : new Date(startMs);
  const end = endMs === null ? null : new Date(endMs);
  if (notice.state === "in_progress") return end ? `In progress \u00b7 Expected until ${time(end)}` : "In progress";
  if (start && end) return `${dateTime(start)}\u2013${sameLocalDay(start, end) ? time(end) : dateTime(end)}`;
  if (start) return `Starts ${dateTime(start)}`;
  return "Scheduled";
}

function onMakerDomain(host: string): boolean {
  const domain = makerWebDomain().toLowerCase();
  return host === domain || host.endsWith(`.${domain}`);
}

/** The details address of a notice when it may be opened: https on the maker's domain, relative to the service. */
export function safeDetailsUrl(value: string | null): string | null {
  if (value === null) return null;
  let url: URL;
  try {
    url = new URL(value, accountServiceOrigin());
  } catch {
    return null;
  }
  return url.protocol === "https:" && onMakerDomain(url.hostname) ? url.href : null;
}
