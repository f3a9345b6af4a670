// @vitest-environment happy-dom
// The chat pane reads its transcript again when the engine says records for
// its agent were lost on the way ("lagged"), at most once per 10 s: a lag
// inside that time is read once the 10 s have passed. Each re-read is merged
// with what the pane holds.
import { act } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { setInvoker } from "../client/commands";
import { agent, connectAnswers, controller, emit, mount, project } from "./fixtures/pane";

vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
vi.mock("./MessageList", async () => (await import("./fixtures/pane")).EveryRowList);
const { ChatPane, RESYNC_FLOOR_MS } = await import("./ChatPane");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.useRealTimers());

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

it("reads the transcript again after a lagged error, at most once per 10 s, and a lag within them once they passed", async () => {
  // The clock runs, and the test moves it on past the floor.
  vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setTimeout", "clearTimeout", "performance"] });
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
  const lagged = () => act(async () => emit("gui:event:a1", { type: "error", code: "lagged", message: "stream gap; rehydrate" }));
  await settle(1);
  expect(hydrates).toEqual([{ projectId: "p1", agentId: "a1", beforeByte: null }]);
  expect(host.textContent).toContain("first");

  // A record was lost on the engine's side: it says so, and the pane reads
  // the transcript again, which now holds what was lost.
  transcript.push("second");
  await lagged();
  await settle(2);
  expect(hydrates).toHaveLength(2);
  expect(hydrates[1]).toEqual({ projectId: "p1", agentId: "a1", beforeByte: null });
  expect(host.textContent).toContain("second");

  // Two more lags soon after: nothing is read until 10 s after the last
  // read, then once.
  transcript.push("third");
  await lagged();
  await lagged();
  await settle(3);
  expect(hydrates).toHaveLength(2);
  expect(host.textContent).not.toContain("third");
  await act(async () => void vi.advanceTimersByTime(RESYNC_FLOOR_MS - 1000));
  await settle(3);
  expect(hydrates).toHaveLength(3);
  expect(host.textContent).toContain("third");
  await act(async () => void vi.advanceTimersByTime(RESYNC_FLOOR_MS * 2));
  await settle(4);
  expect(hydrates).toHaveLength(3);

  act(() => root.unmount());
});
