// Streamer mode and the account aliases it shows: the settings' slice of the state, kept in step with storage.
import { invoke } from "../ipc";
import type { SliceWriter } from "../state/rootState";

/** Reads the stored switch and aliases at start-up; without them streamer mode stays off. */
export async function loadStreamerSettings(store: SliceWriter<"settings">): Promise<void> {
  try {
    const [enabled, pairs] = await Promise.all([invoke("get_streamer_mode"), invoke("load_aliases")]);
    store.set({ streamerMode: enabled, aliases: new Map(pairs) });
  } catch (error) {
    console.error("Failed to load streamer mode state:", error);
  }
}

/** Turns streamer mode over at once and stores the choice; a failed store puts the switch back. */
export async function toggleStreamerMode(store: SliceWriter<"settings">): Promise<void> {
  const enabled = !store.get().streamerMode;
  store.set({ streamerMode: enabled });
  try {
    await invoke("set_streamer_mode", { enabled });
  } catch (error) {
    console.error("Failed to persist streamer mode:", error);
    store.set({ streamerMode: !enabled });
  }
}

/** Stores an account's alias, then shows it; an empty alias removes it. */
export async function saveAlias(store: SliceWriter<"settings">, username: string, alias: string): Promise<void> {
  await invoke("set_alias", { username, alias });
  const trimmed = alias.trim();
  if (trimmed === "") forgetAlias(store, username);
  else store.set((s) => ({ aliases: new Map(s.aliases).set(username, trimmed) }));
}

/** Drops the alias of an account that is no longer stored. */
export function forgetAlias(store: SliceWriter<"settings">, username: string): void {
  store.set((s) => {
    const aliases = new Map(s.aliases);
    aliases.delete(username);
    return { aliases };
  });
}
