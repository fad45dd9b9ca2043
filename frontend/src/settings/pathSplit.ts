/**
 * Splits a folder path so that its end stays readable in a narrow field: the tail normally holds the last two
 * components with their separators, the lead everything before them.
 */
export function splitPath(path: string): { lead: string; tail: string } {
  const lastSeparator = (text: string, before?: number) =>
    Math.max(text.lastIndexOf("/", before), text.lastIndexOf("\\", before));
  const last = lastSeparator(path);
  const previous = last > 0 ? lastSeparator(path, last - 1) : -1;
  const cut = previous > 0 ? previous : last;
  return cut > 0 ? { lead: path.slice(0, cut), tail: path.slice(cut) } : { lead: path, tail: "" };
}
