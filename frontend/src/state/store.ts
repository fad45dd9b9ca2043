// A small observable store: the root's state lives here so that asynchronous routines can read the live values
// after every wait (their guards depend on it) and React renders from the same object.

export type Listener<S> = (prev: S, next: S) => void;

export class Store<S extends object> {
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
}
