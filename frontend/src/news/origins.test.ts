// Every outside address is built from the origins the shell hands over, and none exists without a shell.
import { afterEach, expect, it } from "vitest";
import { safeDetailsUrl, launcherStatusUrl } from "../maintenance/notices";
import { emailConfirmationUrl } from "../policy/emailConfirmationUrl";
import { installFakeShell } from "../testing/fakeShell";
import { newsFeedUrl, patchNoteUrl, patchNotesUrl } from "./newsFeed";

afterEach(() => installFakeShell.reset());

// Every outside address follows the origins the shell hands over, whatever they are.
it.each([
  {
    origins: { accountOrigin: "http://127.0.0.1:47616", siteOrigin: "http://127.0.0.1:47617", webDomain: "127.0.0.1" },
    details: ["https://127.0.0.1/x", "https://127.0.0.1/x"],
  },
  {
    origins: { accountOrigin: "https://id.example.org", siteOrigin: "https://example.org", webDomain: "example.org" },
    details: ["/status/1", "https://id.example.org/status/1"],
  },
])("uses the shell's origins $origins.accountOrigin", ({ origins, details }) => {
  installFakeShell({}, origins);
  expect(newsFeedUrl()).toBe(`${origins.siteOrigin}/updates?format=rss`);
  expect(patchNotesUrl()).toBe(`${origins.accountOrigin}/api/launcher/patch_notes`);
  expect(patchNoteUrl(7)).toBe(`${origins.accountOrigin}/community/patch_notes/7`);
  expect(launcherStatusUrl()).toBe(`${origins.accountOrigin}/api/launcher/status`);
  expect(emailConfirmationUrl()).toBe(`${origins.accountOrigin}/accounts/confirm`);
  expect(safeDetailsUrl(details[0])).toBe(details[1]);
  expect(safeDetailsUrl("https://duskhollow.example/maintenance")).toBeNull();
});

it("has no origins without a shell", () => {
  expect(() => newsFeedUrl()).toThrow("The launcher shell is not available");
  expect(safeDetailsUrl("https://duskhollow.example/x")).toBeNull();
});
