// Every key of the root state has one owner, and only its owner's writer can change it.
import { describe, expect, it, vi } from "vitest";
import { INITIAL_ROOT_STATE, type RootState, STATE_SLICES, newRootStore, sliceWriters } from "./rootState";
import { Store } from "./store";

describe("the state's slices", () => {
  it("give every key of the state exactly one owner", () => {
    const owned = Object.values(STATE_SLICES).flat();
    expect([...owned].sort()).toEqual(Object.keys(INITIAL_ROOT_STATE).sort());
  });

  it("let a feature write its own keys and refuse the others', at compile time and at run time", () => {
    const store = new Store<RootState>({ ...INITIAL_ROOT_STATE });
    const listener = vi.fn();
    store.subscribe(listener);
    const { games } = sliceWriters(store);
    games.set({ currentGame: "dhv" });
    games.set((s) => ({ gamesLoaded: !s.gamesLoaded }));
    expect(listener).toHaveBeenCalledTimes(2);

    // @ts-expect-error the session token is the session's
    expect(() => games.set({ currentGame: "dhv_ptr", sessionToken: "t" })).toThrow("sessionToken");
    // @ts-expect-error also in an object returned from an update function
    expect(() => games.set((s) => ({ gamesLoaded: false, username: s.currentGame }))).toThrow("username");

    expect(listener).toHaveBeenCalledTimes(2);
    expect(store.get()).toMatchObject({ currentGame: "dhv", gamesLoaded: true, sessionToken: "", username: "" });
  });

  it("hand the root the whole state to read and follow, and no writer but the slices'", () => {
    const { store, slices } = newRootStore();
    const listener = vi.fn();
    store.subscribe(listener);
    slices.signin.set({ username: "a@x" });
    expect(listener).toHaveBeenCalledWith(INITIAL_ROOT_STATE, expect.objectContaining({ username: "a@x" }));
    // @ts-expect-error the state as the root holds it has no writer of its own
    void store.set;
  });
});
