import { openUrl } from "../ipc";

/**
 * Opens an address from a feed in the desktop's browser. The feed is outside input, so only web addresses are
 * handed to the opener: a "file:", "javascript:" or custom-scheme link would otherwise reach the desktop's handler.
 */
export async function openWebLink(address: string): Promise<void> {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error(`Not a valid address: ${address}`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new Error(`Refusing to open a non-web address: ${address}`);
  }
  await openUrl(url.href);
}
