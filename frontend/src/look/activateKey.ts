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
