// @vitest-environment happy-dom
import { describe, expect, test } from "vitest";
import { CONTEXT_WINDOWS_KEY, keepContextWindows, readContextWindows } from "./contextWindows";

describe("kept context windows", () => {
  test("what a thread learns is kept per model beside the others, and junk reads as nothing", () => {
    localStorage.clear();
    expect(readContextWindows()).toEqual({});
    keepContextWindows({ opus: 200000 });
    keepContextWindows({ sol: 400000, bad: -1 } as Record<string, number>);
    expect(readContextWindows()).toEqual({ opus: 200000, sol: 400000 });
    keepContextWindows({ opus: 1000000 });
    expect(JSON.parse(localStorage.getItem(CONTEXT_WINDOWS_KEY) ?? "")).toEqual({ opus: 1000000, sol: 400000 });
    for (const junk of ["not json", "[1,2]", "null", '{"opus":"big","sol":5}']) {
      localStorage.setItem(CONTEXT_WINDOWS_KEY, junk);
      expect(readContextWindows(), junk).toEqual(junk.includes("sol") ? { sol: 5 } : {});
    }
  });
});
