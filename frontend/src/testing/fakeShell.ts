// A scripted stand-in for the shell's bridge in unit tests: each command name maps to a value or a function of the
// arguments (which may return a promise or throw/reject to make the command fail).

import type { ShellOrigins } from "../ipc";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** The origins that the stand-ins for the shell hand over: a production launcher's. */
export const SHELL_ORIGINS: ShellOrigins = {
  accountOrigin: "https://accounts.duskhollow.example",
  siteOrigin: "https://duskhollow.example",
  webDomain: "duskhollow.example",
};

export interface FakeShell {
  calls: { name: string; args: Record<string, unknown> }[];
  emit(name: string, payload: unknown): void;
  answers: Record<string, Answer>;
}

function install(answers: Record<string, Answer>, origins: ShellOrigins = SHELL_ORIGINS): FakeShell {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const shell: FakeShell = {
    calls: [],
    answers,
    emit(name, payload) {
      for (const handler of listeners.get(name) ?? []) handler(payload);
    },
  };
  const bridge = {
    origins,
    invoke(name: string, args: Record<string, unknown> = {}) {
      shell.calls.push({ name, args });
      if (!(name in shell.answers)) return Promise.reject(`command ${name} not found`);
      const answer = shell.answers[name];
      try {
        return Promise.resolve(typeof answer === "function" ? (answer as (a: unknown) => unknown)(args) : answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(name: string, handler: (p: unknown) => void) {
      const set = listeners.get(name) ?? new Set();
      set.add(handler);
      listeners.set(name, set);
      return () => set.delete(handler);
    },
  };
  (globalThis as { window?: unknown }).window = { __DHV_IPC__: bridge };
  return shell;
}

export const installFakeShell = Object.assign(install, {
  reset() {
    delete (globalThis as { window?: unknown }).window;
  },
});
