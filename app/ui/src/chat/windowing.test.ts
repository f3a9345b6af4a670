import { describe, expect, it } from "vitest";
import { DEFAULT_ROW_PX, drawnRange, Heights, rowAt, rowOffsets } from "./windowing";

const ids = (n: number) => Array.from({ length: n }, (_, i) => `m${i}`);

describe("the windowed list's arithmetic", () => {
  it("rows not measured count at the mean of those measured, or the default before any", () => {
    const h = new Heights();
    expect(Array.from(rowOffsets(ids(3), h))).toEqual([0, DEFAULT_ROW_PX, 2 * DEFAULT_ROW_PX, 3 * DEFAULT_ROW_PX]);
    h.set("m0", 100);
    h.set("m2", 20);
    // m1 is estimated at (100 + 20) / 2
    expect(Array.from(rowOffsets(ids(3), h))).toEqual([0, 100, 160, 180]);
    // a changed height replaces the old one in the mean; the same height is no change
    expect(h.set("m0", 40)).toBe(true);
    expect(h.set("m0", 40.2)).toBe(false);
    expect(h.estimate()).toBe(30);
    h.keepOnly(new Set(["m2"]));
    expect(h.size).toBe(1);
    expect(h.estimate()).toBe(20);
  });

  it("once enough rows are measured their mean stays the estimate, so rows not drawn never move", () => {
    const h = new Heights();
    for (let i = 0; i < 8; i++) h.set(`m${i}`, 100);
    expect(h.estimate()).toBe(100);
    for (let i = 8; i < 20; i++) h.set(`m${i}`, 300);
    expect(h.estimate()).toBe(100);
    // measured rows still count at their own height
    expect(rowOffsets(["m19", "x"], h)[2]).toBe(400);
  });

  it.each([
    // y, row
    [-5, 0],
    [0, 0],
    [9.9, 0],
    [10, 1],
    [29, 1],
    [30, 2],
    [1e9, 3],
  ])("the row under %d is %d", (y, want) => {
    const h = new Heights();
    ["m0", "m1", "m2", "m3"].forEach((id, i) => h.set(id, [10, 20, 30, 40][i]));
    expect(rowAt(rowOffsets(ids(4), h), y)).toBe(want);
  });

  it("draws only the rows that meet the viewport and its margins, from any place in a long list", () => {
    const h = new Heights();
    const list = ids(10_000);
    for (const id of list) h.set(id, 50);
    const off = rowOffsets(list, h);
    // at the end: the last rows, whatever the stale top says
    expect(drawnRange(off, 0, 500, true, 100)).toEqual([9988, 10_000]);
    // in the middle: 100 px above, the 500 px viewport, 100 px below
    expect(drawnRange(off, 250_000, 500, false, 100)).toEqual([4998, 5013]);
    // at the start
    expect(drawnRange(off, 0, 500, false, 100)).toEqual([0, 13]);
    // nothing, or a viewport past the end, still gives a sound range
    expect(drawnRange(rowOffsets([], h), 0, 500, true)).toEqual([0, 0]);
    expect(drawnRange(off, 1e9, 500, false, 0)).toEqual([9999, 10_000]);
  });
});
