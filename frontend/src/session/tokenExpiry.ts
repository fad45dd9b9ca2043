// Reads the expiry of a session token. The signature is not checked: the expiry only steers the interface.

export const RENEWAL_WINDOW_MS = 1_296_000_000; // 15 days

export function readTokenExpiry(token: string): number | null {
  const payload = token.split(".")[1];
  if (!payload) return null;
  let b64 = payload.replace(/-/g, "+").replace(/_/g, "/");
  while (b64.length % 4 !== 0) b64 += "=";
  try {
    const bytes = atob(b64);
    const claims: unknown = JSON.parse(bytes);
    if (typeof claims === "object" && claims !== null && "exp" in claims) {
      const exp = (claims as { exp: unknown }).exp;
      if (typeof exp === "number" && Number.isFinite(exp)) return exp * 1000;
    }
  } catch {
    return null;
  }
  return null;
}

export function needsTokenRenewal(token: string, now: number): boolean {
  const expiry = readTokenExpiry(token);
  return expiry !== null && expiry - now < RENEWAL_WINDOW_MS;
}

/** True when the token's expiry is known and has passed. */
export function isTokenExpired(token: string, now: number): boolean {
  const expiry = readTokenExpiry(token);
  return expiry !== null && expiry <= now;
}
