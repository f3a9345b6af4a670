import { expect, test } from "vitest";
import { onlyStreamChanged } from "./liveFeed";
import { reduce } from "./reducer";
import { initialState, type ChatState } from "./state";

const batch = (s: ChatState, payloads: unknown[]): ChatState => reduce(s, { type: "serverBatch", items: payloads.map((payload, i) => ({ msg: { type: "event", payload }, at: 2000 + i })) });
const stream = (event: unknown) => ({ type: "stream_event", event });
const delta = (text: string, index = 0) => stream({ type: "content_block_delta", index, delta: { type: "text_delta", text } });
const start = (id: string) => [stream({ type: "message_start", message: { id } }), stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } })];

// A turn under way with a reply streaming, after a settled earlier turn.
function streaming(): ChatState {
  let s = reduce(initialState("claude"), { type: "localUserTurn", text: "one", attachments: [], sendId: "s1", at: 1000 });
  s = batch(s, [...start("m0"), delta("done"), stream({ type: "message_stop" }), { type: "result", subtype: "success", is_error: false, result: "done", duration_ms: 1, num_turns: 1 }]);
  s = reduce(s, { type: "localUserTurn", text: "two", attachments: [], sendId: "s2", at: 3000 });
  return batch(s, [...start("m1"), delta("Hel")]);
}

test("only a batch that changes nothing but the streaming reply is left to the reply's row", () => {
  const s = streaming();
  const cases: [string, unknown[], boolean][] = [
    ["text deltas of the reply", [delta("lo"), delta(" there")], true],
    ["the reply's stop", [stream({ type: "content_block_stop", index: 0 }), stream({ type: "message_stop" })], true],
    ["a record that changes nothing", [{ type: "stream_event", event: { type: "ping" } }], true],
    ["a new block in the reply", [stream({ type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "t1", name: "Read", input: {} } })], false],
    ["the next reply begins", [...start("m2")], false],
    ["the turn ends", [{ type: "result", subtype: "success", is_error: false, result: "Hel", duration_ms: 1, num_turns: 1 }], false],
    ["a delta for no block", [stream({ type: "content_block_delta", index: "x", delta: null })], true],
    ["a settled reply's record", [{ type: "assistant", message: { id: "m0", role: "assistant", content: [{ type: "text", text: "changed" }] } }], false],
  ];
  for (const [what, payloads, only] of cases) expect(onlyStreamChanged(s, batch(s, payloads)), what).toBe(only);
});
