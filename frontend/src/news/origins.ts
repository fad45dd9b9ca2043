// Where the outside documents of the interface live: the origins of the running launcher, handed over by the shell
// (a development launcher points them at local servers). Read on use, so nothing depends on the shell at import.
import { shellOrigins } from "../ipc";

/** Scheme and host of the account service (its API lies under "/api"). */
export const accountServiceOrigin = (): string => shellOrigins().accountOrigin;
/** Scheme and host of the game's web site, which publishes the news feed. */
export const webSiteOrigin = (): string => shellOrigins().siteOrigin;
/** The web site's host name; the account service lives on a subdomain of it. */
export const makerWebDomain = (): string => shellOrigins().webDomain;

/**
 * The most entries taken from any list of an outside document (news items, patch notes, maintenance notices,
 * game channels). No real document comes near it; a hostile or broken one with many thousands would otherwise be
 * read and drawn whole and freeze the page.
 */
export const OUTSIDE_LIST_LIMIT = 200;

/**
 * The longest short text taken from an outside document: a title, label, slug, version, date or id. No place on
 * screen shows more, and a text of megabytes would hold the page in layout for seconds.
 */
export const OUTSIDE_SHORT_TEXT_CHARS = 256;
/** The longest longer text taken from an outside document: a notice's summary, an address. */
export const OUTSIDE_TEXT_CHARS = 2048;

/** An outside text cut to `limit` characters, the cut marked with an ellipsis. */
export function capText(text: string, limit: number = OUTSIDE_SHORT_TEXT_CHARS): string {
  if (text.length <= limit) return text;
  let end = limit - 1;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--; // never half a character
  return `${text.slice(0, end)}\u2026`;
}
