import { describe, expect, it } from "vitest";
import { rowOffsets, visibleRange } from "./windowing";

describe("windowed rows", () => {
  const offsets = rowOffsets([30, 30, 45, 30, 30, 30]); // 0 30 60 105 135 165 195
  it("adds the heights up", () => {
    expect(offsets).toEqual([0, 30, 60, 105, 135, 165, 195]);
    expect(rowOffsets([])).toEqual([0]);
  });
  it.each([
    // top, height, overscan, rows drawn
    [0, 50, 0, [0, 2]],
    [30, 30, 0, [1, 2]],
    [31, 30, 0, [1, 3]],
    [60, 45, 0, [2, 3]],
    [59.5, 1, 0, [1, 3]],
    [100, 10, 40, [2, 5]],
    [0, 1000, 0, [0, 6]],
    [-200, 100, 0, [0, 1]],
    // scrolled past the end (a list that shrank): its last row is drawn
    [500, 100, 0, [5, 6]],
  ])("top %s height %s overscan %s draws %j", (top, height, overscan, want) => {
    expect(visibleRange(offsets, top, height, overscan)).toEqual(want);
  });
  it("draws nothing of an empty list", () => {
    expect(visibleRange([0], 0, 100, 50)).toEqual([0, 0]);
  });
  it("finds the rows of a long list without walking all of it before them", () => {
    const big = rowOffsets(Array.from({ length: 100_000 }, () => 28));
    expect(visibleRange(big, 28 * 50_000, 280, 0)).toEqual([50_000, 50_010]);
  });
});
