// The game channels offered to the signed-in account, with their display names and the choice of the current one.
import {
  ACCOUNT_SERVICE_CONNECTION_MESSAGE,
  fetchGameVersions,
  isJsonObject,
  type Json,
} from "../account-service/accountService";
import { OUTSIDE_LIST_LIMIT, OUTSIDE_SHORT_TEXT_CHARS } from "../news/origins";
import type { GameEntry, RootRuntime, SliceWriter } from "../state/rootState";

export const DEFAULT_GAME = "dhv";

const DISPLAY_NAMES: Record<string, string> = {
  dhv: "Duskhollow",
  dhv_fnf: "Duskhollow - Closed Testing",
  dhv_stg: "Duskhollow - Staging",
  dhv_dev: "Duskhollow - Development",
  dhv_ptr: "Duskhollow - PTR",
};

export function gameDisplayName(slug: string): string {
  return Object.hasOwn(DISPLAY_NAMES, slug) ? DISPLAY_NAMES[slug] : slug;
}

const isShortText = (value: Json | undefined): value is string =>
  typeof value === "string" && value !== "" && value.length <= OUTSIDE_SHORT_TEXT_CHARS;

/**
 * One channel of the service's list, or null when it cannot be one: its slug and version must be short non-empty
 * texts, as every screen and command that uses them expects. An address that is no text is empty, so a patch
 * run from it fails with its own message.
 */
export function toGameEntry(entry: Json): GameEntry | null {
  if (!isJsonObject(entry) || !isShortText(entry.slug) || !isShortText(entry.version)) return null;
  const address = (key: string) => {
    const value = entry[key];
    return typeof value === "string" ? value : "";
  };
  return {
    slug: entry.slug,
    name: gameDisplayName(entry.slug),
    version: entry.version,
    chunks_url: address("chunks_url"),
    manifest_url: address("manifest_url"),
  };
}

/** The usable channels of the service's list, in its order; the others are logged, not shown. */
export function readGameEntries(versions: Json[]): GameEntry[] {
  const offered = versions.slice(0, OUTSIDE_LIST_LIMIT);
  const list: GameEntry[] = [];
  const dropped: number[] = [];
  offered.forEach((entry, index) => {
    const game = toGameEntry(entry);
    if (game) list.push(game);
    else dropped.push(index);
  });
  if (dropped.length > 0) {
    console.warn(
      `Dropped ${dropped.length} game channels whose slug or version is not a short non-empty text, at places:`,
      dropped.slice(0, 10),
    );
  }
  return list;
}

export function chooseCurrentGame(current: string, list: GameEntry[]): string {
  if (current !== "" && list.some((g) => g.slug === current)) return current;
  if (list.some((g) => g.slug === DEFAULT_GAME)) return DEFAULT_GAME;
  if (list.length > 0) return list[0].slug;
  return current;
}

/** The chosen channel; a change is stored by the root's trigger. */
export function setCurrentGame(store: SliceWriter<"games">, slug: string): void {
  store.set({ currentGame: slug });
}

/** Another account became active: its channels are not known until the list is fetched for it. */
export function forgetGameList(store: SliceWriter<"games">): void {
  store.set({ gameListError: "", gamesList: [], gamesLoaded: false });
}

export async function refreshGameList(store: SliceWriter<"games">, rt: RootRuntime): Promise<GameEntry[]> {
  const account = store.get().activeAccount;
  if (!account || account.token === "") return [];
  const number = ++rt.gameListRefreshCounter;
  const latest = () => rt.gameListRefreshCounter === number;
  const sameAccount = () => {
    const a = store.get().activeAccount;
    return a !== null && a.username === account.username && a.token === account.token;
  };
  try {
    const reply = await fetchGameVersions(account.token);
    if (!sameAccount()) return [];
    const body = reply.data;
    if (isJsonObject(body) && Array.isArray(body.versions)) {
      const list = readGameEntries(body.versions);
      if (latest()) {
        store.set((s) => ({
          gamesList: list,
          gamesLoaded: true,
          gameListError: "",
          currentGame: chooseCurrentGame(s.currentGame, list),
        }));
      }
      return list;
    }
    if (latest()) store.set({ gameListError: ACCOUNT_SERVICE_CONNECTION_MESSAGE });
    return [];
  } catch {
    if (sameAccount() && latest()) store.set({ gameListError: ACCOUNT_SERVICE_CONNECTION_MESSAGE });
    return [];
  }
}

export async function checkLatestVersion(
  store: SliceWriter<"games">,
  rt: RootRuntime,
  slug: string,
): Promise<string | null> {
  const list = await refreshGameList(store, rt);
  return list.find((g) => g.slug === slug)?.version ?? null;
}
