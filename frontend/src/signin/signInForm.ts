// The sign-in form's slice: the address it shows and the remember-me choice. Start-up fills both from storage,
// the account menu fills the address of the account it makes active, and the form changes them as the player types.
import type { SliceWriter } from "../state/rootState";

export function setUsername(store: SliceWriter<"signin">, username: string): void {
  store.set({ username });
}

export function setRememberMe(store: SliceWriter<"signin">, rememberMe: boolean): void {
  store.set({ rememberMe });
}
