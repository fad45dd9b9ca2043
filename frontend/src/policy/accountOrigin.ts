// Scheme and host of the account service's web pages; a development build may point it elsewhere.
export const ACCOUNT_SERVICE_ORIGIN: string =
  (import.meta.env?.VITE_DHV_ACCOUNT_ORIGIN as string | undefined) ?? "https://accounts.duskhollow.example";

export const EMAIL_CONFIRMATION_URL = `${ACCOUNT_SERVICE_ORIGIN}/accounts/confirm`;
