// @vitest-environment happy-dom
// The document's banners: which documents the compatibility banner
// announces, in which words, that what the native side says last is what
// the page shows, and that one read at the start serves both banners.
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
    [{ state: "ok", keptAs: "agents.json.bad-1" }, null],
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
  const kept = (el: HTMLElement) => el.querySelector("[aria-label='Document kept aside'] span")?.textContent ?? null;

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

  it("asks once at the start for both banners; each then follows its own event", async () => {
    let release: (v: unknown) => void = () => {};
    answer = new Promise((r) => (release = r));
    const { el, root } = await mount();
    // Heard before the read answers: the read's older copy does not replace it.
    await say({ file: "agents.json", keptAs: "agents.json.corrupt-2" }, "agents:vuvudazid-quarantined");
    await act(async () => release({ state: "newerSchema", found: 7, readable: 2, keptAs: "agents.json.corrupt-1" }));
    expect(asked).toEqual(["vuvudazid_compat"]);
    expect(kept(el)).toBe("agents.json could not be read. Its contents were kept as agents.json.corrupt-2 and a new agents.json was started.");
    expect(el.querySelector("[aria-label='Document compatibility']")?.textContent).toBe(NEWER.title + NEWER.text);
    await act(async () => el.querySelector<HTMLButtonElement>("[aria-label='Dismiss']")!.click());
    expect(kept(el)).toBeNull();
    await say({ keptAs: "agents.json.corrupt-3" }, "agents:vuvudazid-quarantined");
    expect(kept(el)).toContain("kept as agents.json.corrupt-3");
    act(() => root.unmount());

    answer = Promise.resolve({ state: "ok", keptAs: "agents.json.corrupt-1" });
    const second = await mount();
    expect(kept(second.el)).toContain("kept as agents.json.corrupt-1");
    expect(second.el.querySelector("[aria-label='Document compatibility']")).toBeNull();
    expect(asked).toEqual(["vuvudazid_compat", "vuvudazid_compat"]);
  });
});
