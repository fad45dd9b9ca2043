// The channel selector's labels and list, and how game-list refreshes and a channel choice change it.
import { afterEach, describe, expect, it } from "vitest";
import { refreshGameList } from "../games/gameList";
import { Store } from "../state/store";
import { type GameEntry, INITIAL_ROOT_STATE, type RootState, newRootRuntime } from "../state/rootState";
import { installFakeShell } from "../testing/fakeShell";
import { listHeight, otherChannels, selectorLabel } from "./channelSelector";

afterEach(() => installFakeShell.reset());

const entry = (slug: string, name = slug): GameEntry => ({ slug, name, version: "1", chunks_url: "", manifest_url: "" });

describe("channel selector", () => {
  it("label: loading, the current channel's name, or not available", () => {
    const games = [entry("dhv", "Duskhollow"), entry("dhv_ptr", "Duskhollow - PTR")];
    expect(selectorLabel(games, false, "dhv")).toBe("Loading...");
    expect(selectorLabel(games, true, "dhv_ptr")).toBe("Duskhollow - PTR");
    expect(selectorLabel(games, true, "dhv_qa")).toBe("Not Available");
    expect(selectorLabel([], true, "dhv")).toBe("Not Available");
  });

  it("other channels: each slug once, at its first place with its last name, without the current one", () => {
    const games = [entry("dhv"), entry("x", "X first"), entry("y"), entry("x", "X last")];
    expect(otherChannels(games, "dhv")).toEqual([
      { slug: "x", name: "X last" },
      { slug: "y", name: "y" },
    ]);
  });

  it.each([
    [0, 10],
    [2, 58],
    [3, 82],
    [5, 82],
  ])("%i rows make a list %i px high", (rows, height) => expect(listHeight(rows)).toBe(height));
});

describe("game list refresh and channel choice", () => {
  const versions = (...slugs: string[]) => ({
    status: 200,
    data: { status: 0, versions: slugs.map((slug) => ({ slug, version: "2", chunks_url: "c", manifest_url: "m" })) },
  });
  const setup = (currentGame: string) => {
    const store = new Store<RootState>({
      ...INITIAL_ROOT_STATE,
      currentGame,
      activeAccount: { username: "a", token: "t", rememberMe: true },
    });
    return { store, rt: newRootRuntime() };
  };

  it.each([
    ["a listed stored channel stays, even with dhv listed", "dhv_ptr", ["dhv", "dhv_ptr"], "dhv_ptr"],
    ["dhv is the default", "gone", ["dhv_stg", "dhv"], "dhv"],
    ["else the first entry", "gone", ["dhv_stg", "dhv_qa"], "dhv_stg"],
    ["an empty list keeps the old value", "dhv", [], "dhv"],
  ])("%s", async (_name, stored, slugs, chosen) => {
    installFakeShell({ account_http_request: versions(...slugs) });
    const { store, rt } = setup(stored);
    await refreshGameList(store, rt);
    expect(store.get().currentGame).toBe(chosen);
    expect(store.get().gamesLoaded).toBe(true);
  });

  it("takes the first 200 channels of a longer list", async () => {
    installFakeShell({ account_http_request: versions(...Array.from({ length: 1000 }, (_, i) => `c${i}`)) });
    const { store, rt } = setup("");
    await refreshGameList(store, rt);
    expect(store.get().gamesList).toHaveLength(200);
    expect(store.get().gamesList[199].slug).toBe("c199");
  });

  it("display names from the table; other slugs unchanged", async () => {
    installFakeShell({ account_http_request: versions("dhv", "dhv_fnf", "dhv_stg", "dhv_dev", "dhv_ptr", "dhv_qa") });
    const { store, rt } = setup("");
    await refreshGameList(store, rt);
    expect(store.get().gamesList.map((g) => g.name)).toEqual([
      "Duskhollow",
      "Duskhollow - Closed Testing",
      "Duskhollow - Staging",
      "Duskhollow - Development",
      "Duskhollow - PTR",
      "dhv_qa",
    ]);
  });

  it("a refresh failing after a later one succeeded shows no error; an account switch drops the answer", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const fails: ((e: unknown) => void)[] = [];
    installFakeShell({
      account_http_request: () =>
        new Promise((resolve, reject) => {
          answers.push(resolve);
          fails.push(reject);
        }),
    });
    const { store, rt } = setup("");
    const first = refreshGameList(store, rt);
    const second = refreshGameList(store, rt);
    answers[1](versions("dhv"));
    await second;
    fails[0]("offline");
    await first;
    expect(store.get().gameListError).toBe("");
    const third = refreshGameList(store, rt);
    store.set({ activeAccount: { username: "b", token: "u", rememberMe: true }, gamesList: [], gamesLoaded: false });
    answers[2](versions("dhv_ptr"));
    expect(await third).toEqual([]);
    expect(store.get().gamesLoaded).toBe(false);
  });
});
