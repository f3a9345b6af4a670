// @vitest-environment happy-dom
import { afterEach, describe, expect, test, vi } from "vitest";

// The page's event socket, as a stand-in the test opens and closes.
class FakeSocket {
  static all: FakeSocket[] = [];
  static OPEN = 1;
  readyState = 0;
  onmessage: ((m: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  sent: string[] = [];
  private on: Record<string, (() => void)[]> = {};
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  addEventListener(name: string, fn: () => void) {
    (this.on[name] ??= []).push(fn);
  }
  send(frame: string) {
    this.sent.push(frame);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    for (const fn of this.on.open ?? []) fn();
  }
  frame(event: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ event, payload }) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
    for (const fn of this.on.close ?? []) fn();
  }
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  FakeSocket.all = [];
});

describe("the event socket", () => {
  test("a closed socket is opened again, and events flow on it", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("WebSocket", FakeSocket);
    sessionStorage.setItem("quorrin.window-key", "k");
    vi.resetModules();
    const ipc = await import("./ipc");
    const seen: unknown[] = [];
    ipc.listen("gui:event:a", (p) => seen.push(p));
    const first = FakeSocket.all[0];
    first.open();
    first.frame("gui:event:a", 1);
    first.close();
    vi.advanceTimersByTime(1000);
    const second = FakeSocket.all[1];
    expect(second).toBeDefined();
    second.open();
    second.frame("gui:event:a", 2);
    expect(seen).toEqual([1, 2]);
  });
});

describe("calls on the event socket", () => {
  test("a call rides the socket once it is open or opening, its answer settles it, and the rest take a fetch", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    const fetched: string[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        fetched.push(decodeURIComponent(url).slice(5));
        return new Response(JSON.stringify("fetched"), { status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" } });
      }),
    );
    sessionStorage.setItem("quorrin.window-key", "k");
    vi.resetModules();
    const ipc = await import("./ipc");
    const frames = () => FakeSocket.all.flatMap((s) => s.sent.map((f) => JSON.parse(f)));
    const answer = (ws: FakeSocket, payload: unknown) => ws.frame("ipc:answer", payload);
    // No socket yet.
    expect(await ipc.invoke("first")).toBe("fetched");
    ipc.listen("gui:event:a", () => {});
    const ws = FakeSocket.all[0];
    // Opening: the call waits for it, then goes as a frame.
    const early = ipc.invoke("early", { a: 1 });
    await Promise.resolve();
    expect(ws.sent).toEqual([]);
    ws.open();
    expect(frames()).toEqual([{ call: 1, cmd: "early", args: { a: 1 } }]);
    const refused = ipc.invoke("refused");
    const raw = ipc.invoke<ArrayBuffer>("raw");
    // A frame past the server's size, and a raw body, take a fetch.
    expect(await ipc.invoke("large", { text: "x".repeat(5000) })).toBe("fetched");
    expect(await ipc.invoke("upload", { body: new Uint8Array([1]) })).toBe("fetched");
    expect(await ipc.invoke("wide", { text: "\u00e9".repeat(2500) })).toBe("fetched");
    // Answers come by number, in any order; one for no call is ignored.
    answer(ws, { call: 3, ok: true, raw: "AAFi" });
    answer(ws, { call: 99, ok: true, value: "stray" });
    answer(ws, { call: 2, ok: false, value: { reason: "notAvailable" } });
    answer(ws, { call: 1, ok: true, value: { doc: 1 } });
    expect(await early).toEqual({ doc: 1 });
    await expect(refused).rejects.toMatchObject({ value: { reason: "notAvailable" } });
    expect([...new Uint8Array(await raw)]).toEqual([0, 1, 98]);
    // A socket that closes fails what it carried; the next call, with no
    // socket open, takes a fetch.
    const carried = ipc.invoke("carried");
    ws.close();
    await expect(carried).rejects.toMatchObject({ value: "events socket closed" });
    expect(await ipc.invoke("after")).toBe("fetched");
    expect(fetched).toEqual(["first", "large", "upload", "wide", "after"]);
    expect(frames().map((f) => f.cmd)).toEqual(["early", "refused", "raw", "carried"]);
  });

  test("a call made while the socket opens takes a fetch when it closes first, and a test may ask for fetches", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("WebSocket", FakeSocket);
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("1", { status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" } })),
    );
    sessionStorage.setItem("quorrin.window-key", "k");
    vi.resetModules();
    const ipc = await import("./ipc");
    ipc.listen("gui:event:a", () => {});
    const pending = ipc.invoke("early");
    FakeSocket.all[0].close();
    expect(await pending).toBe(1);
    vi.advanceTimersByTime(1000);
    FakeSocket.all[1].open();
    (window as { __quorrinCallsByFetch?: boolean }).__quorrinCallsByFetch = true;
    expect(await ipc.invoke("watched")).toBe(1);
    delete (window as { __quorrinCallsByFetch?: boolean }).__quorrinCallsByFetch;
    expect(FakeSocket.all.flatMap((s) => s.sent)).toEqual([]);
    // 128 calls waiting on the socket: the next takes a fetch.
    for (let i = 0; i < 128; i++) void ipc.invoke("waiting").catch(() => {});
    expect(await ipc.invoke("one more")).toBe(1);
    expect(FakeSocket.all[1].sent.length).toBe(128);
  });
});
