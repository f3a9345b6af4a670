// @vitest-environment happy-dom
// The windowed list's measuring: a drawn row found at the height its render
// assumed costs no second render; one found at another height draws again,
// and every measured height is kept. At the first measure, while the drawn
// rows fill the view, that second render waits for the first frame.
import { act, useRef } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { useRowHeights } from "./windowing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// happy-dom lays nothing out: a row's height is its data-h.
const real = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
beforeEach(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return Number(this.dataset.h ?? 0);
    },
  });
});
afterEach(() => {
  if (real) Object.defineProperty(HTMLElement.prototype, "offsetHeight", real);
});

type Row = { key: string; h: number };
function mount(rows: Row[], guess: number | null, filled?: () => boolean) {
  let renders = 0;
  let heights: Map<string, number> = new Map();
  function List() {
    renders++;
    const ref = useRef<HTMLDivElement>(null);
    const assumed = useRef(new Map<string, number>());
    heights = useRowHeights(ref, guess === null ? undefined : assumed, filled);
    if (guess !== null) assumed.current = new Map(rows.filter((r) => !heights.has(r.key)).map((r) => [r.key, guess]));
    return (
      <div ref={ref}>
        {rows.map((r) => (
          <div key={r.key} data-vkey={r.key} data-h={r.h} />
        ))}
      </div>
    );
  }
  const box = document.createElement("div");
  document.body.appendChild(box);
  const root = createRoot(box);
  act(() => root.render(<List />));
  return { renders: () => renders, heights: () => heights, stop: () => act(() => root.unmount()) };
}

describe("row heights", () => {
  test.each([
    // rows, the height the render assumed (null: none given), renders
    ["at the assumed height", [{ key: "a", h: 25 }, { key: "b", h: 25 }], 25, 1],
    ["one row taller than assumed", [{ key: "a", h: 25 }, { key: "b", h: 40 }], 25, 2],
    ["every row off the estimate", [{ key: "a", h: 25 }, { key: "b", h: 25 }], 28, 2],
    ["nothing assumed", [{ key: "a", h: 25 }], null, 2],
  ] as [string, Row[], number | null, number][])("%s", (_name, rows, guess, renders) => {
    const m = mount(rows, guess);
    expect(m.renders()).toBe(renders);
    expect(Object.fromEntries(m.heights())).toEqual(Object.fromEntries(rows.map((r) => [r.key, r.h])));
    m.stop();
  });
});

describe("the first measure while the drawn rows fill the view", () => {
  const frames = () => act(async () => {
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => r(null)));
  });
  test.each([
    // filled, renders in the mount's commit, renders once frames have passed
    ["filled: drawn again after the first frame", true, 1, 2],
    ["not filled: drawn again in the same commit", false, 2, 2],
  ] as [string, boolean, number, number][])("%s", async (_name, filled, atMount, later) => {
    const rows = [{ key: "a", h: 25 }, { key: "b", h: 40 }];
    const m = mount(rows, 28, () => filled);
    expect(m.renders()).toBe(atMount);
    expect(Object.fromEntries(m.heights())).toEqual({ a: 25, b: 40 });
    await frames();
    expect(m.renders()).toBe(later);
    m.stop();
  });
});
