// The layer behind a modal card: it holds the card and makes it modal (see useModal); a click on the layer itself,
// beside the card, dismisses the dialog where the dialog says how.
import { type ReactNode, useRef } from "react";
import { type ModalOptions, useModal } from "./useModal";

export interface ModalBackdropProps extends ModalOptions {
  /** Classes beside "launcher-modal-backdrop". */
  className: string;
  /** Runs for a click beside the card; a dialog that cannot be dismissed that way leaves it out. */
  onBackdropClick?: () => void;
  children: ReactNode;
}

export function ModalBackdrop({ className, onBackdropClick, children, ...modal }: ModalBackdropProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop, modal);
  return (
    <div
      ref={backdrop}
      className={`launcher-modal-backdrop ${className}`}
      onClick={
        onBackdropClick &&
        ((event) => {
          if (event.target === event.currentTarget) onBackdropClick();
        })
      }
    >
      {children}
    </div>
  );
}
