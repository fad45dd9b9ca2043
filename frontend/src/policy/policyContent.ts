// Policy markup comes from the account service: it is sanitised before it reaches the page, and only links with
// a web or mail scheme are ever handed to the desktop.
import DOMPurify, { type DOMPurify as Purifier } from "dompurify";
import { type MarkupBounds, oversizedTags, withoutTags } from "../news/markupBounds";
import { OUTSIDE_SHORT_TEXT_CHARS } from "../news/origins";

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

/**
 * The longest policy markup shown, in characters; a longer one is cut there. Real policies are a small part of it,
 * and every character of markup costs the sanitiser and the layout their share.
 */
export const POLICY_MAX_CHARS = 512 * 1024;
/** An element of markup with more attributes than this goes before the sanitiser, which is quadratic in them. */
export const POLICY_MARKUP_BOUNDS: MarkupBounds = { maxAttributes: 256, maxTagChars: 16 * 1024, html: true };
/** The longest policy label shown: it is a title. */
export const POLICY_LABEL_CHARS = OUTSIDE_SHORT_TEXT_CHARS;

/**
 * Images are decoded at their full size when drawn, whatever box they are drawn in: a small file can declare a
 * picture of gigabytes. An image declaring a side longer than this is refused outright; the others are shown
 * only once their real size is known and their pixels, with those already shown, stay within the budget.
 */
export const POLICY_IMAGE_MAX_SIDE = 8192;
export const POLICY_IMAGE_PIXEL_BUDGET = 32 * 1024 * 1024;
/** Marks an image of the policy that was found within the budget; the others stay undrawn. */
export const IMAGE_SHOWN_ATTRIBUTE = "data-shown";

function declaredSideTooLong(image: Element): boolean {
  return ["width", "height"].some((name) => {
    const value = image.getAttribute(name);
    return value !== null && !(Number.parseFloat(value) <= POLICY_IMAGE_MAX_SIDE);
  });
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
    if (
      node.nodeName === "IMG" &&
      (!isWebAddress((node as Element).getAttribute("src") ?? "") || declaredSideTooLong(node as Element))
    ) {
      node.parentNode?.removeChild(node);
    }
  });
  return purifier;
}

/** The policy markup as it may be shown: cut to its bound, without oversized tags, sanitised. */
export function sanitizePolicyHtml(html: string): string {
  if (html.length > POLICY_MAX_CHARS) {
    console.warn(`Policy text of ${html.length} characters cut to ${POLICY_MAX_CHARS}`);
    html = html.slice(0, POLICY_MAX_CHARS);
  }
  const oversized = oversizedTags(html, POLICY_MARKUP_BOUNDS);
  if (oversized.length > 0) {
    console.warn(`Policy text: ${oversized.length} tags with too many attributes or characters dropped`);
    html = withoutTags(html, oversized);
  }
  return policyPurifier().sanitize(html, {
    USE_PROFILES: { html: true },
    // The dialog's own look must hold: no style sheets, inline styles or form controls from the server, and no
    // class or id that an interface rule would match (a policy's div styled as the modal backdrop covers the
    // window). An image's source is its src alone, so srcset cannot bring back what the image rule drops.
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option"],
    // No data attributes either: the mark of an image within the budget is ours alone to set.
    FORBID_ATTR: ["style", "class", "id", "srcset"],
    ALLOW_DATA_ATTR: false,
  });
}

/**
 * Marks the images of the shown policy that fit the pixel budget, each once its real size is known (an image
 * that has not loaded has none). Answers the function that stops waiting for the rest.
 */
export function showImagesWithinBudget(box: ParentNode): () => void {
  let spent = 0;
  const waiting: (() => void)[] = [];
  const measure = (image: HTMLImageElement) => {
    const pixels = image.naturalWidth * image.naturalHeight;
    if (pixels > 0 && spent + pixels <= POLICY_IMAGE_PIXEL_BUDGET) {
      spent += pixels;
      image.setAttribute(IMAGE_SHOWN_ATTRIBUTE, "");
    }
  };
  for (const image of Array.from(box.querySelectorAll("img"))) {
    if (image.complete) {
      measure(image);
      continue;
    }
    const onLoad = () => measure(image);
    image.addEventListener("load", onLoad, { once: true });
    waiting.push(() => image.removeEventListener("load", onLoad));
  }
  return () => waiting.forEach((stop) => stop());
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
