// The policy gate's rules: which links open, when a text counts as read to the end, the subtitle, which entries are kept.
import { describe, expect, it } from "vitest";
import { readValidPolicies } from "../account-service/accountService";
import { isOpenableLink, policySubtitle, readToEnd } from "./policyContent";

describe("policy content", () => {
  it.each([
    ["https://duskhollow.example/terms", true],
    ["HTTP://x.example", true],
    ["MailTo:support@duskhollow.example", true],
    ["/terms", false],
    ["#section-2", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["", false],
  ])("link %j opens: %s", (href, opens) => expect(isOpenableLink(href)).toBe(opens));

  it.each([
    [{ scrollHeight: 500, scrollTop: 0, clientHeight: 500 }, true],
    [{ scrollHeight: 508, scrollTop: 0, clientHeight: 500 }, true],
    [{ scrollHeight: 509, scrollTop: 0, clientHeight: 500 }, false],
    [{ scrollHeight: 2000, scrollTop: 1492, clientHeight: 500 }, true],
  ])("read to the end of %j: %s", (box, done) => expect(readToEnd(box)).toBe(done));

  it("subtitle counts the updates when there is more than one", () => {
    expect(policySubtitle("Terms of Service", 1)).toBe(
      "We've updated our Terms of Service. Please read it and accept to continue.",
    );
    expect(policySubtitle("Terms of Service", 2)).toBe(
      "We've updated our Terms of Service. Please read it and accept to continue. (2 updates to review)",
    );
  });

  it("keeps only entries with all four fields of the right types", () => {
    const good = { type: "tos", label: "Terms", policy_version_id: 7, content_html: "<p>x</p>" };
    expect(
      readValidPolicies({
        policies: [good, { ...good, policy_version_id: "7" }, { ...good, content_html: undefined }, null],
      }),
    ).toEqual([good]);
    expect(readValidPolicies({ policies: { 0: good } })).toEqual([]);
  });
});
