// @vitest-environment happy-dom
// The chat pane reads its transcript again when records were lost on the
// way: on the engine's "lagged" error for its agent, and when the page's
// event socket opened again after a close. Each re-read is merged with
// what the pane holds, one at a time.
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { setInvoker } from "../client/commands";
import { setListenBackend } from "../client/listen";
import type { Agent, Project } from "../client/document";
import type { PaneController } from "./paneController";
import { EVENTS_RESUMED } from "../ipc";

vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
// Every row drawn: the list's windowing needs a layout this DOM does not make.
vi.mock("./MessageList", () => ({
  MessageList: ({ rows, render }: { rows: readonly { id: string }[]; render: (r: { id: string }) => ReactNode }) => (
    <div>
      {rows.map((r) => (
        <div key={r.id}>{render(r)}</div>
      ))}
    </div>
  ),
}));
const { ChatPane } = await import("./ChatPane");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The page's event listeners, as the app's event socket would call them.
const listeners = new Map<string, Set<(p: unknown) => void>>();
function emit(event: string, payload: unknown): void {
  for (const fn of [...(listeners.get(event) ?? [])]) fn(payload);
}
setListenBackend((event, fn) => {
  const set = listeners.get(event) ?? new Set();
  listeners.set(event, set);
  set.add(fn);
  return () => void set.delete(fn);
});

const agent: Agent = { id: "a1", kind: "claude", label: "Agent", createdAt: 1, claudeSessionId: "s1" };
const project: Project = { id: "p1", name: "P", path: "/p", agents: [agent] };
const controller: PaneController = {
  get: () => ({ doc: { projects: [project] }, facts: { background: new Map() } }),
  subscribe: () => () => {},
  fail: () => {},
  reload: async () => true,
  renameAgent: async () => {},
  setModel: async () => null,
  setTarget: async () => false,
  switchToTerminal: async () => false,
  ui: { subscribe: () => () => {}, draft: () => "", setDraft: () => {}, saveDraft: () => true },
};

// The transcript's user records, as the engine's "hydrated" record carries them.
const hydrated = (texts: string[]) => ({
  type: "hydrated",
  windowStart: 0,
  records: texts.map((text, i) => ({
    type: "user",
    uuid: "u" + i,
    timestamp: new Date(Date.UTC(2026, 11, 27, 10, i)).toISOString(),
    message: { role: "user", content: text },
  })),
});

it("reads the transcript again after a lagged error and after the event socket opened again", async () => {
  const hydrates: unknown[] = [];
  // What the engine's transcript holds; each read sends it as a "hydrated"
  // record, as the app's link would.
  const transcript = ["first"];
  setInvoker(async (cmd, args) => {
    if (cmd.endsWith("|gui_hydrate")) {
      hydrates.push(args);
      const texts = [...transcript];
      setTimeout(() => emit("gui:event:a1", hydrated(texts)), 0);
      return null;
    }
    if (cmd.endsWith("|gui_spawn")) return { resuming: true };
    return null;
  });
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(<ChatPane controller={controller} project={project} agent={agent} active={true} />));
  const settle = async (n: number) => {
    for (let i = 0; i < 50 && hydrates.length < n; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 5))));
    // The pane draws what came in its next batch (100 ms at most).
    await act(async () => void (await new Promise((r) => setTimeout(r, 150))));
  };
  await settle(1);
  expect(hydrates).toEqual([{ projectId: "p1", agentId: "a1", beforeByte: null }]);
  expect(host.textContent).toContain("first");

  // A record was lost on the engine's side: it says so, and the pane reads
  // the transcript again, which now holds what was lost.
  transcript.push("second");
  await act(async () => emit("gui:event:a1", { type: "error", code: "lagged", message: "stream gap; rehydrate" }));
  await settle(2);
  expect(hydrates).toHaveLength(2);
  expect(hydrates[1]).toEqual({ projectId: "p1", agentId: "a1", beforeByte: null });
  expect(host.textContent).toContain("second");

  // The page's event socket was closed and opened again.
  transcript.push("third");
  await act(async () => emit(EVENTS_RESUMED, null));
  await settle(3);
  expect(hydrates).toHaveLength(3);
  expect(host.textContent).toContain("third");

  act(() => root.unmount());
});
