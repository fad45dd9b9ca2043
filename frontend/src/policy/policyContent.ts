// Policy markup comes from the account service: it is sanitised before it reaches the page, and only links with
// a web or mail scheme are ever handed to the desktop.
import DOMPurify, { type DOMPurify as Purifier } from "dompurify";

/** How close to the end of the text the reader must scroll before Accept unlocks. */
export const END_OF_TEXT_TOLERANCE_PX = 8;

/** The elements of policy markup that follow an address when clicked. */
export const POLICY_LINK_SELECTOR = "a, area";

function isWebAddress(address: string): boolean {
  try {
    const { protocol } = new URL(address);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

let purifier: Purifier | null = null;

/**
 * A sanitiser of our own, so its rule stays with policy markup. Made on first use: it needs the page's window.
 * An image that does not come from the web (a relative path would load one of the interface's own files; cid:,
 * data:, ftp: and file: show a broken frame) goes with its element.
 */
function policyPurifier(): Purifier {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "IMG" && !isWebAddress((node as Element).getAttribute("src") ?? "")) {
      node.parentNode?.removeChild(node);
    }
  });
  return purifier;
}

export function sanitizePolicyHtml(html: string): string {
  return policyPurifier().sanitize(html, {
    USE_PROFILES: { html: true },
    // The dialog's own look must hold: no style sheets, inline styles or form controls from the server, and no
    // class or id that an interface rule would match (a policy's div styled as the modal backdrop covers the
    // window). An image's source is its src alone, so srcset cannot bring back what the image rule drops.
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option"],
    FORBID_ATTR: ["style", "class", "id", "srcset"],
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
