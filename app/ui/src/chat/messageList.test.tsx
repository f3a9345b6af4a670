// @vitest-environment happy-dom
// A pane's list mounted before its history is in lays nothing out: no read
// of a size or a place in its commit (each would make the browser lay the
// page out there). Once rows come it measures them.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { MessageList } from "./MessageList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Counts reads of the layout's answers on every element while `run` runs.
async function layoutReads(run: () => void): Promise<string[]> {
  const reads: string[] = [];
  const undo: (() => void)[] = [];
  for (const [proto, names] of [
    [HTMLElement.prototype, ["offsetHeight", "offsetTop", "offsetWidth"]],
    [Element.prototype, ["scrollHeight", "scrollTop", "clientHeight", "clientWidth"]],
  ] as const)
    for (const name of names) {
      let owner: object | null = proto;
      while (owner && !Object.getOwnPropertyDescriptor(owner, name)) owner = Object.getPrototypeOf(owner);
      const d = owner && Object.getOwnPropertyDescriptor(owner, name);
      if (!owner || !d?.get) continue;
      const at = owner;
      Object.defineProperty(at, name, { ...d, get() { reads.push(name); return d.get!.call(this); } });
      undo.push(() => Object.defineProperty(at, name, d));
    }
  const rect = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function () {
    reads.push("getBoundingClientRect");
    return rect.call(this);
  };
  undo.push(() => (Element.prototype.getBoundingClientRect = rect));
  try {
    await act(async () => run());
  } finally {
    for (const u of undo) u();
  }
  return reads;
}

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

it("an empty list reads no size in its commit; rows that come later are measured", async () => {
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  const render = (rows: { id: string; text: string }[]) => <MessageList rows={rows} render={(r) => <p>{r.text}</p>} />;
  expect(await layoutReads(() => root!.render(render([])))).toEqual([]);
  expect(host.querySelector(".messages")?.getAttribute("data-count")).toBe("0");
  const rows = [
    { id: "a", text: "first" },
    { id: "b", text: "second" },
  ];
  const reads = await layoutReads(() => root!.render(render(rows)));
  // (Where they are drawn needs a real layout: the browser tests see it.)
  expect(reads).toContain("getBoundingClientRect");
  expect(host.querySelector(".messages")?.getAttribute("data-count")).toBe("2");
});
