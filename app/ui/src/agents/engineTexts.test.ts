import { describe, expect, test } from "vitest";
import { asEngineUpdate, bannerFor, bannerKey, namer, refusalReason, statusLine, type EngineUpdate } from "./engineTexts";

const name = namer(new Map([["a1", "fix bug"], ["a2", "docs"], ["a3", "tests"]]), "a3");
const w = (blockers: { agentId: string; work: string }[], extra: Partial<EngineUpdate> = {}): EngineUpdate =>
  ({ kind: "waiting", blockers, canStop: true, moved: 1, total: 4, ...extra }) as EngineUpdate;

describe("update banner", () => {
  test.each<[string, EngineUpdate, string | null, string | null, string | null]>([
    ["current hides", { kind: "current", commit: "abc" }, null, null, null],
    ["unknown hides", { kind: "unknown", reason: "connecting" }, null, null, null],
    ["ready without blockers", w([]), "Agent daemon update ready", "Update now", null],
    ["ready, cannot stop", w([], { canStop: false }), "Agent daemon update ready", null, null],
    ["one agent mid-turn", w([{ agentId: "a1", work: "turn" }]), "Update ready — waiting on fix bug", "Update now", "Stop 1 mid-work and update? It gets “continue” after."],
    [
      "two agents, one named as this agent",
      w([{ agentId: "a1", work: "turn" }, { agentId: "a3", work: "subagent" }]),
      "Update ready — waiting on fix bug and this agent",
      "Update now",
      "Stop 2 mid-work and update? They get “continue” after.",
    ],
    [
      "three with the moved count, one closed",
      w([{ agentId: "a1", work: "turn" }, { agentId: "a2", work: "shell" }, { agentId: "gone", work: "workflow" }]),
      "Update ready — waiting on 3 working agents · 1 of 4 moved",
      "Update now",
      "Stop 3 mid-work and update? 2 will get “continue” after.",
    ],
    ["a background shell", w([{ agentId: "a2", work: "shell" }]), "Update waiting on a background shell in docs", "Stop it & update", "Stop 1 mid-work and update?"],
    [
      "shells in two agents",
      w([{ agentId: "a1", work: "shell" }, { agentId: "a2", work: "shell" }]),
      "Update waiting on background shells in fix bug and docs",
      "Stop them & update",
      "Stop 2 mid-work and update?",
    ],
    ["manual", { kind: "manual", reason: "gaveUp", blockers: [] }, "Agent daemon is out of date and can't update on its own", "Update now", null],
    ["stopping", { kind: "stopping", remaining: 2 }, "Stopping 2 and updating…", null, null],
    ["stopping, none left", { kind: "stopping", remaining: 0 }, "Updating the tillerd…", null, null],
    ["updated", { kind: "updated", commit: "0a9fc429" }, "Agent daemon updated · 0a9fc429", null, null],
    ["updated, no commit", { kind: "updated", commit: null }, "Agent daemon updated", null, null],
  ])("%s", (_n, u, text, action, confirm) => {
    const b = bannerFor(u, name);
    expect(b?.text ?? null).toBe(text);
    expect(b?.action ?? null).toBe(action);
    expect(b?.confirm ?? null).toBe(confirm);
  });

  test("many agents are summarised, their names in the tooltip", () => {
    const b = bannerFor(w([{ agentId: "a1", work: "turn" }, { agentId: "a2", work: "turn" }, { agentId: "a3", work: "turn" }]), name);
    expect(b?.tooltip).toBe("fix bug, docs, this agent");
  });

  test("keys change with the blockers and the commit", () => {
    expect(bannerKey(w([{ agentId: "a1", work: "turn" }]))).not.toBe(bannerKey(w([{ agentId: "a2", work: "turn" }])));
    expect(bannerKey({ kind: "updated", commit: "x" })).toBe("updated:x");
  });
});

describe("engine status line", () => {
  test.each<[EngineUpdate, string]>([
    [{ kind: "current", commit: "abc" }, "Up to date · abc"],
    [{ kind: "current" }, "Up to date"],
    [{ kind: "unknown", reason: "unavailable" }, "Can't check right now"],
    [w([]), "Update ready"],
    [w([{ agentId: "a", work: "turn" }]), "Update waiting on 1 working agent"],
    [w([{ agentId: "a", work: "turn" }, { agentId: "b", work: "turn" }]), "Update waiting on 2 working agents"],
    [{ kind: "manual", blockers: [] }, "Out of date — can't update on its own"],
    [{ kind: "stopping", remaining: 1 }, "Updating…"],
  ])("%j", (u, want) => expect(statusLine(u)).toBe(want));
});

test("payloads and refusal words", () => {
  expect(asEngineUpdate({ kind: "waiting", blockers: "x" })).toBe(null);
  expect(asEngineUpdate({ state: "current" })).toBe(null);
  expect(asEngineUpdate({ kind: "current", commit: "a" })).toEqual({ kind: "current", commit: "a" });
  expect(refusalReason("notAvailable")).toBe("notAvailable");
  expect(refusalReason("a".repeat(42))).toBe("other");
  expect(refusalReason("tillerd not connected")).toBe("other");
});
