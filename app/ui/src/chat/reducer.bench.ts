// Reducing 100,000 recorded Claude Code records in the pane's batches (500
// at most), against JSON.parse of the same lines: the reducer's own cost.
// Run: npx vitest bench --run src/chat/reducer.bench.ts
import { readFileSync } from "node:fs";
import { bench, describe } from "vitest";
import { reduce } from "./reducer";
import { initialState } from "./state";

const lines = ["claude-text", "claude-write-allowed", "claude-write-denied"].flatMap((n) =>
  readFileSync(new URL(`./fixtures/${n}.jsonl`, import.meta.url), "utf8").split("\n").filter((l) => l.trim() !== "" && !l.includes('"procExit"') && !l.includes('"spawned"')),
);
const N = 100_000;
const text: string[] = [];
// Each copy of a conversation gets its own message ids, so the list grows
// as a long session's would.
for (let i = 0; text.length < N; i++) for (const l of lines) if (text.length < N) text.push(l.replaceAll("msg_fake_", `msg_${i}_`).replaceAll("toolu_fake_", `toolu_${i}_`));
const parsed = text.map((l) => JSON.parse(l));

describe("100,000 records", () => {
  bench("JSON.parse of the lines", () => {
    for (const l of text) JSON.parse(l);
  }, { iterations: 5 });
  bench("reduced in batches of 500", () => {
    let s = initialState("claude");
    for (let i = 0; i < parsed.length; i += 500) s = reduce(s, { type: "serverBatch", items: parsed.slice(i, i + 500).map((msg, k) => ({ msg, at: i + k })) });
  }, { iterations: 5 });
});
