// A modal dialog holds the keyboard: while it is open everything behind it is inert, Tab and Shift+Tab cycle
// through its own controls, Escape closes it when it can be closed, and focus goes back to what opened it.
import { type RefObject, useEffect, useState } from "react";

interface OpenModal {
  element: HTMLElement;
  /** Stacking level: of two open dialogs the higher one holds the keyboard; the later one among equals. */
  layer: number;
}

const openModals: OpenModal[] = [];
let madeInert: Element[] = [];
let watcher: MutationObserver | null = null;

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function topModal(): OpenModal | undefined {
  let top: OpenModal | undefined;
  for (const modal of openModals) if (top === undefined || modal.layer >= top.layer) top = modal;
  return top;
}

/** Marks every element beside the top dialog and beside each of its ancestors inert, and only those. */
function applyInert(): void {
  for (const element of madeInert) element.removeAttribute("inert");
  madeInert = [];
  const top = topModal();
  if (top === undefined) return;
  for (let node: Element = top.element; node.parentElement !== null && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert") || sibling.tagName === "SCRIPT") continue;
      sibling.setAttribute("inert", "");
      madeInert.push(sibling);
    }
  }
}

function focusableIn(element: HTMLElement): HTMLElement[] {
  return [...element.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (candidate) => candidate.getClientRects().length > 0 && !candidate.closest("[inert]"),
  );
}

/** Moves focus within the top dialog for Tab and Shift+Tab, wrapping at either end. */
function onTab(event: KeyboardEvent): void {
  const top = topModal();
  if (event.key !== "Tab" || top === undefined) return;
  const controls = focusableIn(top.element);
  const at = controls.indexOf(document.activeElement as HTMLElement);
  event.preventDefault();
  if (controls.length === 0) return;
  const next = event.shiftKey
    ? controls[at <= 0 ? controls.length - 1 : at - 1]
    : controls[at < 0 || at === controls.length - 1 ? 0 : at + 1];
  next.focus();
}

function track(modal: OpenModal): () => void {
  openModals.push(modal);
  if (openModals.length === 1) {
    document.addEventListener("keydown", onTab, true);
    // Controls rendered behind the dialog after it opened are made inert as well.
    watcher = new MutationObserver(applyInert);
    watcher.observe(document.body, { childList: true, subtree: true });
  }
  applyInert();
  return () => {
    openModals.splice(openModals.indexOf(modal), 1);
    if (openModals.length === 0) {
      document.removeEventListener("keydown", onTab, true);
      watcher?.disconnect();
      watcher = null;
    }
    applyInert();
  };
}

export interface ModalOptions {
  layer: number;
  /** Closes the dialog; without it Escape does nothing, here or behind (a dialog with no close control). */
  onClose?: () => void;
  /** What takes focus when the dialog opens and nothing in it has focus yet; the dialog itself when left out. */
  initialFocus?: () => HTMLElement | null;
  /** Where focus goes on close when the control that opened the dialog is gone. */
  fallbackFocus?: () => HTMLElement | null;
}

/** Makes the element of `dialog` (the backdrop holding the card) modal while the calling component is mounted. */
export function useModal(dialog: RefObject<HTMLElement | null>, options: ModalOptions): void {
  // The control that opened the dialog: read on the first render, before any effect of the dialog's children
  // has moved focus into it.
  const [opener] = useState(() => document.activeElement);
  const { layer, onClose, initialFocus, fallbackFocus } = options;

  useEffect(() => {
    const element = dialog.current;
    if (element === null) return;
    const untrack = track({ element, layer });
    if (!element.contains(document.activeElement)) {
      (initialFocus?.() ?? element.querySelector<HTMLElement>('[role="dialog"]') ?? element).focus();
    }
    return () => {
      untrack();
      const back =
        opener instanceof HTMLElement && opener.isConnected && opener !== document.body ? opener : fallbackFocus?.();
      // Focus goes back only when it was in the dialog, or was dropped when the dialog went.
      const active = document.activeElement;
      if (back && (active === null || active === document.body || element.contains(active))) back.focus();
    };
    // The dialog is set up once for its life; the callbacks are read when they are needed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dialog, layer]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const top = topModal();
      if (event.key !== "Escape" || top === undefined || top.element !== dialog.current) return;
      // The dialog's Escape is its own, even in a dialog that Escape does not close: nothing behind it (the
      // news drawer) closes with it.
      event.preventDefault();
      event.stopPropagation();
      onClose?.();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [dialog, onClose]);
}
