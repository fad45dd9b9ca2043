// One linear pass over outside markup before any parser sees it. The web view's XML parser checks an element's
// attributes against each other, and the policy sanitiser removes them one at a time: both take time quadratic
// in the attributes of one element, so a single tag with a few hundred thousand of them holds the page for
// minutes. Such tags are found here at a cost linear in the text.

export interface MarkupBounds {
  /** The most attributes one start tag may carry. */
  maxAttributes: number;
  /** The longest start tag, from its "<" to its ">", in characters. */
  maxTagChars: number;
  /**
   * Read the text as HTML rather than XML: there a comment may end early ("<!-->", "--!>") and "<![CDATA[" is a
   * bogus comment that ends at the first ">", so every "<!" or "<?" construct is taken to end there. Reading
   * too far only ever looks at more tags, never fewer.
   */
  html?: boolean;
}

/** Where a start tag beyond the bounds lies in the text: [start, end) covers it from "<" to ">". */
export interface TagSpan {
  start: number;
  end: number;
}

const GT = 0x3e;
const EQ = 0x3d;
const SLASH = 0x2f;
const QUOTE = 0x22;
const APOSTROPHE = 0x27;

const isSpace = (c: number) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d || c === 0x0c;
const isLetter = (c: number) => (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || c >= 0x80 || c === 0x5f;

/** The end of a construct that closes with `close`, or the end of the text when it never does. */
function skipPast(text: string, from: number, close: string): number {
  const at = text.indexOf(close, from);
  return at < 0 ? text.length : at + close.length;
}

/**
 * Reads the start tag at `start` (a "<" followed by a letter): its end just past its ">" (or the end of the text)
 * and the number of its attributes. A quote opens a value only after "=", as both XML and HTML read it.
 */
function readStartTag(text: string, start: number): { end: number; attributes: number } {
  let i = start + 1;
  while (i < text.length && !isSpace(text.charCodeAt(i)) && text.charCodeAt(i) !== GT && text.charCodeAt(i) !== SLASH)
    i++;
  let attributes = 0;
  let expectValue = false;
  let inToken = false;
  for (; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === GT) return { end: i + 1, attributes };
    if (expectValue && !inToken && (c === QUOTE || c === APOSTROPHE)) {
      const close = text.indexOf(c === QUOTE ? '"' : "'", i + 1);
      if (close < 0) return { end: text.length, attributes };
      i = close;
      expectValue = false;
      continue;
    }
    if (isSpace(c) || c === SLASH) {
      if (inToken && expectValue) expectValue = false; // an unquoted value ended
      inToken = false;
      continue;
    }
    if (c === EQ) {
      expectValue = true;
      inToken = false;
      continue;
    }
    if (!inToken) {
      inToken = true;
      if (!expectValue) attributes++;
    }
  }
  return { end: text.length, attributes };
}

/** Every start tag of `text` with more attributes, or more characters, than the bounds allow, in order. */
export function oversizedTags(text: string, bounds: MarkupBounds): TagSpan[] {
  const found: TagSpan[] = [];
  let i = text.indexOf("<");
  while (i >= 0 && i < text.length) {
    let next: number;
    if (bounds.html && text.startsWith("<!", i)) next = skipPast(text, i + 2, ">");
    else if (text.startsWith("<!--", i)) next = skipPast(text, i + 4, "-->");
    else if (text.startsWith("<![CDATA[", i)) next = skipPast(text, i + 9, "]]>");
    else if (i + 1 < text.length && isLetter(text.charCodeAt(i + 1))) {
      const tag = readStartTag(text, i);
      if (tag.attributes > bounds.maxAttributes || tag.end - i > bounds.maxTagChars) {
        found.push({ start: i, end: tag.end });
      }
      next = tag.end;
    } else if (text.charCodeAt(i + 1) === SLASH || text.charCodeAt(i + 1) === 0x21 || text.charCodeAt(i + 1) === 0x3f) {
      next = skipPast(text, i + 1, ">"); // an end tag, a declaration or a processing instruction
    } else {
      next = i + 1; // a "<" in text
    }
    i = text.indexOf("<", next);
  }
  return found;
}

/** The text without the given tags (their contents stay: only the tags themselves go). */
export function withoutTags(text: string, spans: readonly TagSpan[]): string {
  if (spans.length === 0) return text;
  const parts: string[] = [];
  let from = 0;
  for (const span of spans) {
    parts.push(text.slice(from, span.start));
    from = span.end;
  }
  parts.push(text.slice(from));
  return parts.join("");
}
