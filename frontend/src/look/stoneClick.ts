// A stone button swallows repeated clicks for a second so a double click cannot start an action twice.
export const STONE_BUTTON_COOLDOWN_MS = 1000;

export function createStoneClickGate(now: () => number = () => Date.now()) {
  let lastAccepted: number | null = null;
  return (blocked: boolean, handler: (() => void) | undefined): boolean => {
    if (blocked || !handler) return false;
    if (lastAccepted !== null && now() - lastAccepted < STONE_BUTTON_COOLDOWN_MS) return false;
    handler();
    lastAccepted = now();
    return true;
  };
}
