// Where the outside documents of the interface live. A development build points them at local servers through
// the build-time variables; a production build keeps the https defaults.
const env = import.meta.env ?? {};

/** Scheme and host of the account service (its API lies under "/api"). */
export { ACCOUNT_SERVICE_ORIGIN } from "../policy/accountOrigin";
/** Scheme and host of the game's web site, which publishes the news feed. */
export const WEB_SITE_ORIGIN: string = env.VITE_DHV_SITE_ORIGIN ?? "https://duskhollow.example";
/** The web site's host name; the account service lives on a subdomain of it. */
export const MAKER_WEB_DOMAIN: string = env.VITE_DHV_WEB_DOMAIN ?? "duskhollow.example";
