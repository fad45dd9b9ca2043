// The interface's one observable store: the root's state, a game panel's and the sign-in flow's each live in one, so
// that asynchronous routines can read the live values after every wait (their guards depend on it) and React renders
// from the same object. Whoever holds the store may change any key; a feature is handed a writer that changes only
// the keys it owns.

export type Listener<S> = (prev: S, next: S) => void;

/** A change that a writer of the keys K may make: some of its keys and none of the others. The `never` makes the
 *  compiler refuse another key also in an object returned from an update function, where no excess-property check
 *  would see it. */
export type Patch<S, K extends keyof S> = Partial<Pick<S, K>> & { [X in Exclude<keyof S, K>]?: never };

export interface StateReader<S> {
  get(): S;
}

/** A reader that also follows the changes, and writes nothing. */
export interface Observable<S> extends StateReader<S> {
  subscribe(listener: Listener<S>): () => void;
}

export interface StateWriter<S, K extends keyof S> extends StateReader<S> {
  set(patch: Patch<S, K> | ((s: S) => Patch<S, K>)): void;
}

export class Store<S extends object> implements StateWriter<S, keyof S> {
  private state: S;
  private readonly listeners = new Set<Listener<S>>();

  constructor(initial: S) {
    this.state = initial;
  }

  get = (): S => this.state;

  set = (patch: Partial<S> | ((s: S) => Partial<S>)): void => {
    const prev = this.state;
    const changes = typeof patch === "function" ? patch(prev) : patch;
    let changed = false;
    for (const key of Object.keys(changes) as (keyof S)[]) {
      if (!Object.is(prev[key], changes[key])) changed = true;
    }
    if (!changed) return;
    const next = { ...prev, ...changes };
    this.state = next;
    for (const listener of [...this.listeners]) listener(prev, next);
  };

  subscribe = (listener: Listener<S>): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** A writer of `keys` alone. A change naming another key is refused whole, also when a cast got it past the
   *  compiler. */
  writer<K extends keyof S>(keys: readonly K[]): StateWriter<S, K> {
    const own = new Set<PropertyKey>(keys);
    return {
      get: this.get,
      set: (patch) =>
        this.set((s) => {
          const changes = (typeof patch === "function" ? patch(s) : patch) as Partial<S>;
          const foreign = Object.keys(changes).filter((key) => !own.has(key));
          if (foreign.length > 0) throw new Error(`Not this writer's part of the state: ${foreign.join(", ")}`);
          return changes;
        }),
    };
  }
}
