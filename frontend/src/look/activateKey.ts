// Enter and Space run an element's action, as they do on a button, for the elements that act as buttons without
// being one (menu rows, the channel selector).
import type { KeyboardEvent } from "react";

export function onActivateKey(action: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    action();
  };
}

/** Enter in a text field runs the step the field belongs to, and nothing else sees the key. */
export function onEnterKey(action: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    action();
  };
}
