import { shellOrigins } from "../ipc";

/** The account service's page where the player confirms the account's e-mail address. */
export const emailConfirmationUrl = (): string => `${shellOrigins().accountOrigin}/accounts/confirm`;
