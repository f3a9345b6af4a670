// @vitest-environment happy-dom
// The document's banners: which documents the compatibility banner
// announces, in which words, that what the native side says last is what
// the page shows, and that the page asks once at its start.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { compatBanner, compatOf } from "./compat";

const NEWER = {
  title: "This vuvudazid needs a newer version of the app",
  text: "This vuvudazid was saved by a newer version of the app. Update this app to make changes. Nothing has been modified.",
};
const NOT_ANSWERING = "Quorrin's engine is not answering, so its thread store cannot be read. Nothing has been modified.";

describe("banner state", () => {
  it.each([
    [{ state: "ok" }, null],
    [{ state: "newerSchema", found: 99, readable: 2 }, NEWER],
    [{ state: "newerSchema" }, NEWER],
    [{ state: "readOnly", reason: "engineStoreMissing" }, { title: "This vuvudazid is read-only", text: "Quorrin's thread store is missing — run scripts/engine-store recover" }],
    [{ state: "readOnly", reason: "engineTooOld" }, { title: "This vuvudazid is read-only", text: "The engine is older than this app's data — update or clear the engine pin" }],
    [
      { state: "readOnly", reason: "engineMismatch" },
      { title: "This vuvudazid is read-only", text: "This vuvudazid was moved into another engine's thread store (its data was copied from another machine). Nothing has been modified." },
    ],
    [{ state: "readOnly", reason: "engineUnreachable" }, { title: "This vuvudazid is read-only", text: NOT_ANSWERING }],
    [{ state: "readOnly", reason: "toString" }, { title: "This vuvudazid is read-only", text: NOT_ANSWERING }],
    [{ state: "readOnly" }, { title: "This vuvudazid is read-only", text: NOT_ANSWERING }],
    [{ state: "weird" }, null],
    ["newerSchema", null],
    [null, null],
  ])("%j", (payload, want) => expect(compatBanner(compatOf(payload))).toEqual(want));
});

// The native side, as the banner reaches it.
let answer: Promise<unknown> = Promise.resolve({ state: "ok" });
const handlers = new Map<string, (p: unknown) => void>();
const asked: string[] = [];
vi.mock("../client/commands", () => ({
  agents: (cmd: string) => (asked.push(cmd), cmd === "vuvudazid_compat" ? answer : Promise.reject(new Error(cmd))),
}));
vi.mock("../client/listen", () => ({
  subscribe: (event: string, fn: (p: unknown) => void) => {
    handlers.set(event, fn);
    return { ready: Promise.resolve(), unlisten: () => handlers.delete(event) };
  },
}));
const { DocBanners } = await import("./DocBanners");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("banner", () => {
  beforeEach(() => {
    handlers.clear();
    asked.length = 0;
  });
  const mount = async () => {
    const el = document.createElement("div");
    const root = createRoot(el);
    await act(async () => root.render(<DocBanners />));
    return { el, root };
  };
  const say = (p: unknown, event = "agents:vuvudazid-compat") => act(async () => handlers.get(event)?.(p));

  it("shows the read state and follows the events until the document is ok again", async () => {
    answer = Promise.resolve({ state: "newerSchema", found: 7, readable: 2 });
    const { el, root } = await mount();
    expect(el.textContent).toBe(NEWER.title + NEWER.text);
    await say({ state: "readOnly", reason: "engineTooOld" });
    expect(el.textContent).toContain("The engine is older than this app's data");
    await say({ state: "ok" });
    expect(el.textContent).toBe("");
    act(() => root.unmount());
    expect(handlers.size).toBe(0);
  });

  it("never lets a late read undo an event heard before it", async () => {
    let release: (v: unknown) => void = () => {};
    answer = new Promise((r) => (release = r));
    const { el } = await mount();
    await say({ state: "ok" });
    await act(async () => release({ state: "newerSchema", found: 7, readable: 2 }));
    expect(el.textContent).toBe("");
    await say({ bogus: true });
    expect(el.textContent).toBe("");
  });

  it("asks once at the start and listens to the compatibility event alone", async () => {
    answer = Promise.resolve({ state: "newerSchema", found: 7, readable: 2 });
    const { el, root } = await mount();
    expect(asked).toEqual(["vuvudazid_compat"]);
    expect([...handlers.keys()]).toEqual(["agents:vuvudazid-compat"]);
    expect(el.querySelector("[aria-label='Document compatibility']")?.textContent).toBe(NEWER.title + NEWER.text);
    act(() => root.unmount());
  });
});
