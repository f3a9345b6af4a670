// @vitest-environment happy-dom
import { expect, test } from "vitest";
import { Marked } from "marked";
import { detectLinks } from "../browser/links";
import { plainParagraph, renderCacheHolds, renderMarkdown } from "./markdown";

test("a streamed reply keeps one render in the cache, not one for every length it passed through", () => {
  const before = renderCacheHolds().entries;
  const settled = renderMarkdown("a **settled** reply");
  let text = "[s]";
  for (let i = 0; i < 400; i++) {
    text += ` w${i}`;
    expect(renderMarkdown(text)).toContain(`w${i}`);
  }
  const after = renderCacheHolds();
  expect(after.entries - before).toBe(2);
  expect(after.chars).toBeLessThan(4 * text.length + 200);
  // The settled text is still a hit; the last length of the stream too.
  expect(renderMarkdown("a **settled** reply")).toBe(settled);
  expect(renderMarkdown(text)).toContain("w399");
  expect(renderCacheHolds().entries - before).toBe(2);
  // Two replies streaming side by side each keep their own last length.
  let a = "[a]", b = "[b]";
  for (let i = 0; i < 50; i++) {
    a += ` a${i}`;
    b += ` b${i}`;
    renderMarkdown(a);
    renderMarkdown(b);
  }
  expect(renderCacheHolds().entries - before).toBe(4);
});

test("a plain text skips the parse and comes out as marked makes it, with no link in it", () => {
  const gfm = new Marked({ gfm: true, breaks: false, async: false });
  // Compared as the page holds them (marked writes an apostrophe as an entity).
  const dom = (html: string) => {
    const t = document.createElement("template");
    t.innerHTML = html;
    return t.innerHTML;
  };
  const plain = ["FT1X", "Hello", "Hello world, it's 42", "Done. Next: the tests!", "Why? Because", "Ünïcödé wörds 3", "a b c d e f g h", "ends with.", " w0 w1 w2", "   three", "trail ", "END-OF-STREAM", "a - b -- c", "x ".repeat(20000)];
  for (const t of plain) {
    expect(dom(plainParagraph(t) ?? ""), t).toBe(dom(gfm.parse(t) as string));
    expect(detectLinks(t), t).toEqual([]);
    expect(renderMarkdown(t), t).toBe(plainParagraph(t));
  }
  // Anything Markdown or the link finder could read goes the whole road.
  const notPlain = ["1. first", "  2. second", "see example.com now", "a.b", "localhost:3000", "x *y*", "a_b_", "# head", "two\nlines", "    code", "- item", " -- b", "a <b>", "a & b", "`code`", "1) one", "www.x.io", 'say "hi"', "x|y", "a\tb", "~~gone~~"];
  for (const t of notPlain) expect(plainParagraph(t), t).toBeNull();
});
