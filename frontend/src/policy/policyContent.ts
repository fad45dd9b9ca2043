// Policy markup comes from the account service: it is sanitised before it reaches the page, and only links with
// a web or mail scheme are ever handed to the desktop.
import DOMPurify from "dompurify";

/** How close to the end of the text the reader must scroll before Accept unlocks. */
export const END_OF_TEXT_TOLERANCE_PX = 8;

export function sanitizePolicyHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    // The dialog's own look must hold: no style sheets, inline styles or form controls from the server.
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option"],
    FORBID_ATTR: ["style"],
  });
}

export function isOpenableLink(href: string): boolean {
  return /^(https?|mailto):/i.test(href);
}

export interface ScrollBox {
  scrollHeight: number;
  scrollTop: number;
  clientHeight: number;
}

export function readToEnd(box: ScrollBox): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= END_OF_TEXT_TOLERANCE_PX;
}

export function policySubtitle(label: string, count: number): string {
  const base = `We've updated our ${label}. Please read it and accept to continue.`;
  return count > 1 ? `${base} (${count} updates to review)` : base;
}
