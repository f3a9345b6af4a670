// @vitest-environment happy-dom
// The chat pane reads its transcript again when records were lost on the
// way: on the engine's "lagged" error for its agent, and when the page's
// event socket opened again after a close. Each re-read is merged with
// what the pane holds, one at a time.
import { act } from "react";
import { expect, it, vi } from "vitest";
import { setInvoker } from "../client/commands";
import { EVENTS_RESUMED } from "../ipc";
import { agent, connectAnswers, controller, emit, mount, project } from "./fixtures/pane";

vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
vi.mock("./MessageList", async () => (await import("./fixtures/pane")).EveryRowList);
const { ChatPane } = await import("./ChatPane");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
  setInvoker(connectAnswers(() => hydrated([...transcript]), (cmd, args) => void (cmd.endsWith("|gui_hydrate") && hydrates.push(args))));
  const { host, root } = await mount(<ChatPane controller={controller} project={project} agent={agent} active={true} />);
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
