// Outside markup and texts cut to their bounds before any parser sees them, in one pass however hostile.
import { describe, expect, it } from "vitest";
import { oversizedTags, withoutTags } from "./markupBounds";
import { capText } from "./origins";

const bounds = { maxAttributes: 3, maxTagChars: 40 };
const found = (text: string) => oversizedTags(text, bounds).map((s) => text.slice(s.start, s.end));

describe("markup bounds", () => {
  it.each([
    ['<a x="1" y=\'2\' z=3>', []],
    ['<a w="1" x="2" y="3" z="4">', ['<a w="1" x="2" y="3" z="4">']],
    ["<p a b c d>text</p>", ["<p a b c d>"]],
    ['<a x = "1>2=3" y="" z="">', []],
    ["<a x=1 y=2 z=3/><b>", []],
    ['<item a="1"><title>a very long title that is only text</title></item>', []],
    [`<tag v="${"x".repeat(40)}">`, [`<tag v="${"x".repeat(40)}">`]],
    ['<!-- <a w x y z> --><![CDATA[<b w x y z>]]><?pi w x y z?></c w x y z>', []],
    ["1 < 2 and 3 <4 w x y z", []],
    ['<a w x y z="unterminated', ['<a w x y z="unterminated']],
  ])("in %j finds %j", (text, tags) => expect(found(text)).toEqual(tags));

  it.each([
    ["<!--> <p w x y z> -->", ["<p w x y z>"]],
    ["<!-- a --!> <p w x y z>", ["<p w x y z>"]],
    ["<![CDATA[ > <p w x y z> ]]>", ["<p w x y z>"]],
    ["<?pi > <p w x y z>", ["<p w x y z>"]],
  ])("read as HTML, %j still finds %j: no comment form hides a tag", (text, tags) =>
    expect(oversizedTags(text, { ...bounds, html: true }).map((s) => text.slice(s.start, s.end))).toEqual(tags),
  );

  it("counts hundreds of thousands of attributes in one pass and cuts only the tag", () => {
    const text = `<p>before</p><p${' a=""'.repeat(400_000)}>kept</p><p>after</p>`;
    const spans = oversizedTags(text, { maxAttributes: 256, maxTagChars: 1 << 30 });
    expect(spans).toHaveLength(1);
    expect(withoutTags(text, spans)).toBe("<p>before</p>kept</p><p>after</p>");
  });

  it("cuts outside texts to their bound, marking the cut and never halving a character", () => {
    expect(capText("short", 8)).toBe("short");
    expect(capText("exactly8", 8)).toBe("exactly8");
    expect(capText("one too many", 8)).toBe("one too\u2026");
    expect(capText("abcdef\u{1F600}xyz", 8)).toBe("abcdef\u2026");
  });
});
