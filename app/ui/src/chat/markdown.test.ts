// @vitest-environment happy-dom
import { expect, test } from "vitest";
import { Marked } from "marked";
import { detectLinks } from "../browser/links";
import { plainParagraph, renderCacheHolds, renderMarkdown, streamingBlocks } from "./markdown";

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

test("a streaming reply is cut only where marked makes the same of its blocks as of the whole", () => {
  const gfm = new Marked({ gfm: true, breaks: false, async: false });
  const texts: [string, number][] = [
    ["First paragraph.\n\nSecond one, still coming", 2],
    ["# Title\n\nSome text\n\n## Next\n\nmore", 4],
    ["Intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the code", 3],
    ["````\n```\n\nstill inside\n````\n\nout", 2],
    ["- one\n\n- two\n\nThen a paragraph", 2],
    ["1. one\n\n2. two\n\n3. three", 1],
    ["Para\n\n    indented code\n\nback", 2],
    ["> quoted\n\n> again\n\nplain", 2],
    ["See [the docs][d].\n\nMore\n\n[d]: https://example.com", 1],
    ["| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter the table", 2],
    ["Para\n\n<div>\n\nhtml</div>\n\nend", 1],
    ["Open fence\n\n```\nnot closed\n\nyet", 2],
    ["Para\n\n\n\nTwo blank lines", 2],
    ["- one\n\n  more of one\n\nAfter the list", 2],
    ["Para\n\nHeading\n===\n\nx", 3],
    ["Para\n\n***\n\nnext", 2],
  ];
  for (const [t, n] of texts) {
    const blocks = streamingBlocks(t);
    expect(blocks.join(""), t).toBe(t);
    expect(blocks.length, t).toBe(n);
    expect(blocks.map((b) => gfm.parse(b)).join(""), t).toBe(gfm.parse(t));
  }
});
