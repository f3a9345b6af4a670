// @vitest-environment happy-dom
// The thread history palette's rows: two threads of one title, on this PC
// and on a host, each says where it is.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import type { AgentsController } from "./controller";

const row = (sessionId: string, hostId: string | null, hostName: string | null) => ({
  sessionId,
  hostId,
  hostName,
  projectId: "p1",
  projectName: "zebra",
  displayTitle: "count the zebra stripes",
  state: "closed",
  openAgentId: null,
  snippet: null,
});
vi.mock("../client/commands", () => ({
  agents: (cmd: string) =>
    cmd === "history_query"
      ? Promise.resolve({ rows: [row("s1", null, null), row("s2", "h-1", "Build box")], hosts: [{ hostId: null, state: "ok", indexedFiles: 1, totalFiles: 1 }] })
      : Promise.reject(new Error(cmd)),
  errorText: (e: unknown) => String(e),
}));
const { HistoryPalette } = await import("./HistoryPalette");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const idleSnap = { reopening: [] };
const idle = { subscribe: () => () => {}, get: () => idleSnap } as unknown as AgentsController;

it("names the host of a host's thread beside its project", async () => {
  const el = document.createElement("div");
  const root = createRoot(el);
  await act(async () => root.render(<HistoryPalette controller={idle} projectId={null} onClose={() => {}} />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  expect([...el.querySelectorAll("[role='option']")].map((o) => o.textContent)).toEqual([
    "count the zebra stripes · zebra",
    "count the zebra stripes · zebra · Build box",
  ]);
  act(() => root.unmount());
});
