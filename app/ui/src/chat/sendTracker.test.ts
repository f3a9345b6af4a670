// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { setLogSender } from "../client/log";
import { MAX_TRACKED, SEND_TIMEOUT_MS, SendTracker, commandSendId, newSendId, type Outcome } from "./sendTracker";

let emit: (p: unknown) => void = () => {};
const logged: string[] = [];
beforeEach(() => {
  vi.useFakeTimers();
  setLogSender(async (_c, a) => void logged.push(String((a as { event: string }).event)));
});
afterEach(() => vi.useRealTimers());

function tracker() {
  return new SendTracker({
    listen: (_e, fn) => {
      emit = fn;
      return { ready: Promise.resolve(true), unlisten: () => {} };
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (h) => clearTimeout(h as number),
  });
}

test("accepted, refused, or unknown after 30 s", async () => {
  const t = tracker();
  await t.listening();
  const got: Record<string, Outcome[]> = { a: [], b: [], c: [] };
  for (const id of ["a", "b", "c"]) t.begin("ag", id, { text: id }, (o) => got[id].push(o));
  emit({ agentId: "ag", messageId: "a", outcome: "accepted" });
  emit({ agentId: "ag", messageId: "b", outcome: "refused" });
  emit({ agentId: "other", messageId: "c", outcome: "accepted" });
  await vi.advanceTimersByTimeAsync(SEND_TIMEOUT_MS);
  expect(got).toEqual({ a: ["accepted"], b: ["refused"], c: ["unknown"] });
  expect(t.wasAccepted("ag", "a")).toBe(true);
  // The unknown one is still held for a replay; the answered ones are not.
  expect(t.unanswered("ag").map((s) => s.sendId)).toEqual(["c"]);
});

test("at most 64 sends per agent; the oldest is let go with a warning", async () => {
  const t = tracker();
  for (let i = 0; i <= MAX_TRACKED; i++) t.begin("ag", `s${i}`, null, () => {});
  expect(t.holds("ag", "s0")).toBe(false);
  expect(t.holds("ag", `s${MAX_TRACKED}`)).toBe(true);
  await vi.advanceTimersByTimeAsync(0);
  expect(logged).toContain("send_refused_evicted");
});

test("send ids", () => {
  expect(newSendId(36 ** 3)).toMatch(/^s1000-\d+$/);
  expect(commandSendId("run_1-a")).toBe("cmd-run_1-a");
  expect(commandSendId("bad anchor")).toMatch(/^s[0-9a-z]+-\d+$/);
  expect(commandSendId("x".repeat(61))).toMatch(/^s/);
});
