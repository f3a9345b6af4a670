// @vitest-environment happy-dom
// A reply streamed into the chat pane: its first text is drawn at once, the
// deltas after it in the frame's batch by the reply's own row (the list is
// not drawn again for them), a long run of deltas in one batch, and the
// settled reply whole once the turn ends.
import { act, type ReactNode } from "react";
import { expect, it, vi } from "vitest";
import { setInvoker } from "../client/commands";
import { agent, connectAnswers, controller, emit, mount, project } from "./fixtures/pane";

vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
// The list draws every row and counts its own renders.
const listRenders = { n: 0 };
vi.mock("./MessageList", async () => ({
  useRowGrew: () => () => {},
  MessageList: ({ rows, render }: { rows: readonly { id: string }[]; render: (r: { id: string }) => ReactNode }) => {
    listRenders.n++;
    return (
      <div>
        {rows.map((r) => (
          <div key={r.id}>{render(r)}</div>
        ))}
      </div>
    );
  },
}));
const { ChatPane } = await import("./ChatPane");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ev = (payload: unknown) => emit("gui:event:a1", { type: "event", payload });
const stream = (event: unknown) => ev({ type: "stream_event", event });
const delta = (text: string) => stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });
// Past the frame's batch (at the latest 100 ms).
const frame = () => act(async () => void (await new Promise((r) => setTimeout(r, 120))));
// Until the pane's connect is done, its history (loaded once the renderer
// is, later on a busy machine) drawn.
const connected = async (host: HTMLElement) => {
  while (!host.querySelector(".chat-pane[data-phase='ready']")) await act(async () => void (await new Promise((r) => setTimeout(r, 5))));
};

it("streams a reply into its own row: the first text at once, later deltas without drawing the list, the end whole", async () => {
  setInvoker(connectAnswers(() => ({ type: "hydrated", windowStart: 0, records: [] })));
  const { host, root } = await mount(<ChatPane controller={controller} project={project} agent={agent} active={true} />);
  await connected(host);
  const reply = () => (host.querySelector(".msg.assistant")?.textContent ?? "").trim();

  await act(async () => {
    ev({ type: "system", subtype: "init", session_id: "s1", model: "opus" });
    stream({ type: "message_start", message: { id: "m1" } });
    stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
    delta("Hello");
  });
  // Drawn in the task that brought it, before any frame.
  expect(reply()).toBe("Hello");
  const drawn = listRenders.n;

  for (const w of [" there", " and", " more"]) {
    await act(async () => delta(w));
    await frame();
  }
  expect(reply()).toBe("Hello there and more");
  // A long run of deltas in one task is one batch.
  let long = "Hello there and more";
  await act(async () => {
    for (let i = 0; i < 300; i++) {
      delta(` w${i}`);
      long += ` w${i}`;
    }
  });
  await frame();
  expect(reply()).toBe(long);
  // The deltas after the first were drawn by the reply's row alone.
  expect(listRenders.n).toBe(drawn);

  // The reply's whole record and the turn's end settle it.
  await act(async () => {
    stream({ type: "content_block_stop", index: 0 });
    stream({ type: "message_delta", delta: { stop_reason: "end_turn" } });
    stream({ type: "message_stop" });
    ev({ type: "assistant", message: { id: "m1", role: "assistant", content: [{ type: "text", text: long }], stop_reason: "end_turn" } });
    ev({ type: "result", subtype: "success", is_error: false, result: long, session_id: "s1", duration_ms: 5, num_turns: 1 });
  });
  await frame();
  expect(host.querySelector(".msg.assistant[data-complete='1']")?.textContent?.trim()).toBe(long);
  expect(host.querySelectorAll(".msg.assistant")).toHaveLength(1);
  expect(listRenders.n).toBeGreaterThan(drawn);

  // The next turn's first text is drawn at once again.
  await act(async () => {
    stream({ type: "message_start", message: { id: "m2" } });
    stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
    delta("Second");
  });
  expect(host.querySelectorAll(".msg.assistant")[1]?.textContent?.trim()).toBe("Second");
  act(() => root.unmount());
});
