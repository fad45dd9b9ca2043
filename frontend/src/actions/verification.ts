// The once-per-page check of an installed version: the installed files are verified by a patch run with
// validation before Play is offered. Verifications run one after another across all panels; a verified pair stays
// verified for the life of the page, anything else is tried again by the next panel that asks.
import { type Invoke, invoke } from "../ipc";
import type { GameState } from "../ipc/wire";
import type { GameEntry } from "../state/rootState";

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
  // Per channel, the verifications by version. Only one version of a channel can be on disk, so a verified
  // version drops every other version of its channel, and a patch run forgets the whole channel.
  private readonly cache = new Map<string, Map<string, Promise<VerificationResult>>>();
  private tail: Promise<unknown> = Promise.resolve();

  constructor(private readonly call: Invoke = invoke) {}

  private versions(slug: string): Map<string, Promise<VerificationResult>> {
    let versions = this.cache.get(slug);
    if (!versions) {
      versions = new Map();
      this.cache.set(slug, versions);
    }
    return versions;
  }

  validateInstalledGame(game: GameEntry, version: string): Promise<VerificationResult> {
    const versions = this.versions(game.slug);
    const cached = versions.get(version);
    if (cached) return cached;
    const verification = this.tail.then(() => this.verify(game, version));
    this.tail = verification.catch(() => undefined);
    versions.set(version, verification);
    // A verification that a patch run has made stale since (forgotten meanwhile) changes the cache no more.
    const current = () => this.cache.get(game.slug)?.get(version) === verification;
    const drop = () => current() && versions.delete(version);
    verification.then((result) => current() && (result.validated ? this.keepOnly(game.slug, version) : drop()), drop);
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

  private keepOnly(slug: string, version: string): void {
    const versions = this.cache.get(slug);
    for (const other of [...(versions?.keys() ?? [])]) if (other !== version) versions?.delete(other);
  }

  /** The files of the channel are about to change: no earlier verification of it holds any more. */
  forgetChannel(slug: string): void {
    this.cache.delete(slug);
  }

  forget(slug: string, version: string): void {
    this.cache.get(slug)?.delete(version);
  }

  remember(slug: string, version: string, result: VerificationResult): void {
    this.versions(slug).set(version, Promise.resolve(result));
    if (result.validated) this.keepOnly(slug, version);
  }
}

/** The page-wide verifier shared by every panel. */
export const pageVerifier = new InstallVerifier();
