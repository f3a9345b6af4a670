// @vitest-environment happy-dom
import { describe, expect, test } from "vitest";
import { fitWithin } from "./windowFit";

describe("the window within the work area", () => {
  const area = { x: 0, y: 0, w: 1920, h: 1040 };
  test.each([
    ["fits already", { x: 40, y: 20, w: 1280, h: 800 }, null],
    ["taller than the area", { x: 45, y: 10, w: 1830, h: 1116 }, { x: 45, y: 0, w: 1830, h: 1040 }],
    ["wider and off the right edge", { x: 600, y: 0, w: 2400, h: 900 }, { x: 0, y: 0, w: 1920, h: 900 }],
    ["pushed back from the bottom", { x: 0, y: 500, w: 800, h: 600 }, { x: 0, y: 440, w: 800, h: 600 }],
    ["above the area's top", { x: 0, y: -30, w: 800, h: 600 }, { x: 0, y: 0, w: 800, h: 600 }],
  ])("%s", (_n, win, want) => expect(fitWithin(win, area)).toEqual(want));
  test("an area that does not start at the origin (a panel on the left and top)", () => {
    expect(fitWithin({ x: 0, y: 0, w: 1830, h: 1116 }, { x: 64, y: 28, w: 1856, h: 1052 })).toEqual({ x: 64, y: 28, w: 1830, h: 1052 });
  });
});
