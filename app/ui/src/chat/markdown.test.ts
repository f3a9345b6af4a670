// @vitest-environment happy-dom
import { expect, test } from "vitest";
import { renderCacheHolds, renderMarkdown } from "./markdown";

test("a streamed reply keeps one render in the cache, not one for every length it passed through", () => {
  const before = renderCacheHolds().entries;
  const settled = renderMarkdown("a **settled** reply");
  let text = "";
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
