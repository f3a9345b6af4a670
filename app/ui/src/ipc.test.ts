// @vitest-environment happy-dom
import { afterEach, describe, expect, test, vi } from "vitest";

// The page's event socket, as a stand-in the test opens and closes.
class FakeSocket {
  static all: FakeSocket[] = [];
  static OPEN = 1;
  readyState = 0;
  onmessage: ((m: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  private opens: (() => void)[] = [];
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  addEventListener(name: string, fn: () => void) {
    if (name === "open") this.opens.push(fn);
  }
  send() {}
  open() {
    this.readyState = FakeSocket.OPEN;
    for (const fn of this.opens) fn();
  }
  frame(event: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ event, payload }) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  FakeSocket.all = [];
});

describe("the event socket", () => {
  test("an open after a close tells the page that events may have been lost, the first open does not", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("WebSocket", FakeSocket);
    sessionStorage.setItem("quorrin.window-key", "k");
    vi.resetModules();
    const ipc = await import("./ipc");
    const resumed = vi.fn();
    const seen: unknown[] = [];
    ipc.listen(ipc.EVENTS_RESUMED, resumed);
    ipc.listen("gui:event:a", (p) => seen.push(p));
    const first = FakeSocket.all[0];
    first.open();
    first.frame("gui:event:a", 1);
    // The name is the page's own: a frame that bears it is not taken for it.
    first.frame(ipc.EVENTS_RESUMED, {});
    expect(resumed).not.toHaveBeenCalled();
    first.close();
    vi.advanceTimersByTime(1000);
    const second = FakeSocket.all[1];
    expect(second).toBeDefined();
    expect(resumed).not.toHaveBeenCalled();
    second.open();
    expect(resumed).toHaveBeenCalledTimes(1);
    second.frame("gui:event:a", 2);
    expect(seen).toEqual([1, 2]);
  });
});
