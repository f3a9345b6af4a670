// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLogSender } from "../client/log";
import { warmUp } from "./warmUp";

describe("warmUp", () => {
  const lines: Array<Record<string, unknown>> = [];
  setLogSender(async (_cmd, args) => void lines.push(args));
  afterEach(() => {
    lines.length = 0;
    vi.useRealTimers();
    delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
  });

  it("waits for the idle callback, loads once, and logs a failure per member", async () => {
    let idle: (() => void) | undefined;
    let timeout: number | undefined;
    (window as { requestIdleCallback?: unknown }).requestIdleCallback = (f: () => void, o?: { timeout: number }) => {
      idle = f;
      timeout = o?.timeout;
      return 1;
    };
    const load = vi.fn(() => Promise.reject(new TypeError("fetch failed")));
    warmUp(["a_page", "b_page"], load);
    warmUp(["a_page", "b_page"], load);
    expect(load).not.toHaveBeenCalled();
    expect(timeout).toBe(2000);
    idle?.();
    idle?.();
    await Promise.resolve();
    await Promise.resolve();
    expect(load).toHaveBeenCalledTimes(1);
    expect(lines).toEqual([
      { level: "warn", event: "chunk.preload_failed", detail: "chunk=a_page error=TypeError" },
      { level: "warn", event: "chunk.preload_failed", detail: "chunk=b_page error=TypeError" },
    ]);
  });

  it("without idle callbacks runs a second after the next frame, unless cancelled; a throwing start is 'rejected'", async () => {
    vi.useFakeTimers();
    (window as { requestIdleCallback?: unknown }).requestIdleCallback = undefined;
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation((f) => (f(0), 1));
    const cancelled = vi.fn(() => Promise.resolve());
    const cancel = warmUp(["overlay"], cancelled);
    vi.advanceTimersByTime(999);
    cancel();
    vi.advanceTimersByTime(5000);
    expect(cancelled).not.toHaveBeenCalled();
    const load = vi.fn(() => Promise.resolve());
    warmUp(["overlay"], load);
    vi.advanceTimersByTime(999);
    expect(load).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(load).toHaveBeenCalledTimes(1);
    const thrower = () => {
      throw new Error("no import");
    };
    warmUp(["settings_overlay"], thrower);
    vi.advanceTimersByTime(1000);
    await Promise.resolve();
    expect(lines).toEqual([{ level: "warn", event: "chunk.preload_failed", detail: "chunk=settings_overlay error=rejected" }]);
    raf.mockRestore();
  });
});
