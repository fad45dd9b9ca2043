// The once-per-page check of an installed version: the installed files are verified by a patch run with
// validation before Play is offered. Verifications run one after another across all panels; a verified pair stays
// verified for the life of the page, anything else is tried again by the next panel that asks.
import { type Invoke, invoke } from "../ipc";
import type { GameState } from "../progress/gameState";
import type { GameEntry } from "../root/types";

export interface VerificationResult {
  state: GameState;
  validated: boolean;
}

export function patchArgs(game: GameEntry, version: string) {
  return {
    slug: game.slug,
    version,
    chunksUrl: game.chunks_url,
    manifestUrl: game.manifest_url,
    validate: true,
  };
}

export function isReadyWith(state: GameState, version: string): boolean {
  return state.type === "Ready" && state.data.version === version;
}

export class InstallVerifier {
  private readonly cache = new Map<string, Promise<VerificationResult>>();
  private tail: Promise<unknown> = Promise.resolve();

  constructor(private readonly call: Invoke = invoke) {}

  private static key(slug: string, version: string): string {
    return JSON.stringify([slug, version]);
  }

  validateInstalledGame(game: GameEntry, version: string): Promise<VerificationResult> {
    const key = InstallVerifier.key(game.slug, version);
    const cached = this.cache.get(key);
    if (cached) return cached;
    const verification = this.tail.then(() => this.verify(game, version));
    this.tail = verification.catch(() => undefined);
    this.cache.set(key, verification);
    const drop = () => {
      if (this.cache.get(key) === verification) this.cache.delete(key);
    };
    verification.then((result) => !result.validated && drop(), drop);
    return verification;
  }

  private async verify(game: GameEntry, version: string): Promise<VerificationResult> {
    const checkVersion = { slug: game.slug, checkVersion: version };
    const state = await this.call("get_game_state", checkVersion);
    // An empty recorded version marks an interrupted run: it is finished before Play is offered.
    if (state.type !== "Ready" || (state.data.version !== version && state.data.version !== "")) {
      return { state, validated: false };
    }
    await this.call("patch", patchArgs(game, version));
    const after = await this.call("get_game_state", checkVersion);
    return { state: after, validated: isReadyWith(after, version) };
  }

  forget(slug: string, version: string): void {
    this.cache.delete(InstallVerifier.key(slug, version));
  }

  remember(slug: string, version: string, result: VerificationResult): void {
    this.cache.set(InstallVerifier.key(slug, version), Promise.resolve(result));
  }
}

/** The page-wide verifier shared by every panel. */
export const pageVerifier = new InstallVerifier();
