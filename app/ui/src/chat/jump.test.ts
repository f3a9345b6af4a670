import { describe, expect, it } from "vitest";
import { turnOpener, turnOpenerScan } from "./jump";
import type { Msg } from "./state";

const user = (id: string, openedTurn?: boolean): Msg => ({ role: "user", id, text: id, attachments: [], at: 0, openedTurn });
const reply = (id: string): Msg => ({ role: "assistant", id, blocks: [], complete: true, at: 0 });
const end = (id: string): Msg => ({ role: "turnEnd", id, at: 0, durationMs: 1, userBlockedMs: 0, endedAt: 0, isError: false });

describe("the message a turn's end jumps to", () => {
  it.each([
    ["the message that opened the turn, past one sent while it ran", [user("a"), reply("r0"), end("e0"), user("b", true), reply("r1"), user("c", false), reply("r2"), end("e1")], "e1", "b"],
    ["without an opener, the first message since the turn before", [user("a"), end("e0"), user("b"), user("c"), reply("r"), end("e1")], "e1", "b"],
    ["without an opener or a turn before, the message just before the replies, not the transcript's first", [user("a"), reply("r0"), user("b"), reply("r1"), user("c"), reply("r2"), end("e1")], "e1", "c"],
    ["an opener marked before a later message sent while the turn ran", [user("a"), reply("r0"), user("b", true), reply("r1"), user("c"), reply("r2"), end("e1")], "e1", "b"],
    ["never a message of an earlier turn", [user("a", true), reply("r"), end("e0"), reply("r2"), end("e1")], "e1", null],
    ["an end that is gone", [user("a", true), end("e0")], "nope", null],
  ])("%s", (_what, ms, from, want) => {
    expect(turnOpener(ms as Msg[], from as string)).toBe(want);
  });
});

describe("whether the loaded messages settle the opener", () => {
  it.each([
    ["a turn before bounds the scan", [reply("r9"), end("e0"), user("b"), reply("r1"), end("e1")], { id: "b", complete: true }],
    ["a marked opener settles it", [reply("r9"), user("b", true), reply("r1"), end("e1")], { id: "b", complete: true }],
    ["replies up to the first loaded message: older history may hold it", [reply("r0"), reply("r1"), end("e1")], { id: null, complete: false }],
    ["an unmarked message with replies before it, none of the turn before loaded", [reply("r0"), user("c"), reply("r2"), end("e1")], { id: "c", complete: false }],
  ])("%s", (_what, ms, want) => {
    expect(turnOpenerScan(ms as Msg[], "e1")).toEqual(want);
  });
});
