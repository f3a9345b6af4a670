// @vitest-environment happy-dom
// The agents view's terminal pane: a mosh attach the native side gave up
// makes the view attach again (over ssh), through its reconnect signal.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import type { TerminalViewProps } from "../terminal";

const seen: TerminalViewProps[] = [];
vi.mock("../terminal", () => ({
  LazyTerminalView: (p: TerminalViewProps) => {
    seen.push(p);
    return null;
  },
}));
const { TerminalSlot } = await import("./TerminalSlot");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("reconnects the view after each mosh fallback", async () => {
  const root = createRoot(document.createElement("div"));
  const agent = { id: "r1", kind: "claude", label: "On the box", createdAt: 1, uiMode: "terminal", hostId: "h1" };
  await act(async () => root.render(<TerminalSlot agent={agent} projectId="p1" active />));
  expect(seen.at(-1)!.reconnectSignal).toBe(0);
  await act(async () => seen.at(-1)!.onMoshFallback!());
  expect(seen.at(-1)!.reconnectSignal).toBe(1);
  await act(async () => seen.at(-1)!.onMoshFallback!());
  expect(seen.at(-1)!.reconnectSignal).toBe(2);
  act(() => root.unmount());
});

it("leaves the attached terminal when the pane is let go, not while it stays", async () => {
  const detached: string[] = [];
  const c = {
    subscribe: () => () => {},
    get: () => ({ facts: { exited: new Map() }, restartCount: {}, reconnectCount: {} }),
    detach: (id: string) => detached.push(id),
  } as unknown as Parameters<typeof TerminalSlot>[0]["c"];
  const root = createRoot(document.createElement("div"));
  const agent = { id: "t1", kind: "claude", label: "Local", createdAt: 1, uiMode: "terminal" };
  await act(async () => root.render(<TerminalSlot c={c} agent={agent} projectId="p1" active />));
  await act(async () => root.render(<TerminalSlot c={c} agent={agent} projectId="p1" active={false} />));
  expect(detached).toEqual([]);
  act(() => root.unmount());
  expect(detached).toEqual(["t1"]);
});
