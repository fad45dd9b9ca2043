// How account names are shown while streamer mode hides e-mail addresses.

export function maskEmail(text: string): string {
  const at = text.lastIndexOf("@");
  const local = at < 0 ? text : text.slice(0, at);
  const domain = at < 0 ? "" : text.slice(at);
  const chars = [...local];
  const masked = chars.length <= 2 ? "*".repeat(chars.length) : `${chars[0]}***${chars[chars.length - 1]}`;
  return masked + domain;
}

export function accountDisplayName(username: string, aliases: ReadonlyMap<string, string>): string {
  const alias = aliases.get(username);
  return typeof alias === "string" && alias !== "" ? alias : maskEmail(username);
}

/** The text an account name shows: the plain address outside streamer mode or once revealed. */
export function shownAccountName(
  username: string,
  aliases: ReadonlyMap<string, string>,
  streamerMode: boolean,
  revealed: boolean,
  ignoreAlias: boolean,
): string {
  if (!streamerMode || revealed) return username;
  return ignoreAlias ? maskEmail(username) : accountDisplayName(username, aliases);
}
