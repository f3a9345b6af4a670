import { describe, expect, test } from "vitest";
import { asEngineUpdate, bannerFor, bannerKey, engineStatusLine, LatestOnly, namer, refusalReason, statusLine, type EngineUpdate } from "./engineTexts";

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

describe("engine status line", () => {
  test.each<[string, Parameters<typeof engineStatusLine>[0], string]>([
    ["checking", "checking", "Engine: checking…"],
    ["a failed read", "unknown", "Engine: unknown"],
    ["down", { state: "down", keeper: "app", build: 3 }, "Engine: down"],
    ["down, its port held by another engine", { state: "down", keeper: "app" }, "Engine: down"],
    ["a logon task between state and build", { state: "running", keeper: "task", keeperMode: "logon", build: 41 }, "Engine: running · kept by Windows (starts when you sign in) · build 41"],
    ["a start-up task", { state: "running", keeper: "task" }, "Engine: running · kept by Windows (starts with the PC)"],
    ["the stand-in's task", { state: "running", keeper: "task", keeperStandin: true, build: 7 }, "Engine: running · kept by the stand-in's scheduled task (while this machine stays up; not started at boot or sign-in) · build 7"],
    ["a refused keeper", { state: "running", keeper: "app", fallbackReason: "keeperFailed" }, "Engine: running · kept by the app (keeper failed)"],
    ["the app after a failed keeper", { state: "running", keeper: "app", fallbackReason: "keeperFailed", engineIdShort: "ab12" }, "Engine: running · kept by the app (keeper failed) · id ab12"],
    ["the app, keeper off", { state: "running", keeper: "app", fallbackReason: "keeperOff" }, "Engine: running · kept by the app (keeper off)"],
    ["the app without a reason", { state: "running", keeper: "app" }, "Engine: running · kept by the app (no keeper yet)"],
    ["tmux, launchd refused", { state: "running", keeper: "tmux", fallbackReason: "launchdRefused" }, "Engine: running · kept by the app (background item off)"],
    ["tmux, another reason", { state: "running", keeper: "tmux", fallbackReason: "x" }, "Engine: running · kept by the app (launchd unavailable)"],
    ["tmux without a reason", { state: "running", keeper: "tmux" }, "Engine: running · kept by the app (tmux)"],
    ["launchd, a build that is no number", { state: "running", keeper: "launchd", build: "7" }, "Engine: running · kept by macOS (launchd)"],
    ["unsupported", { state: "starting", keeper: "unsupported" }, "Engine: starting · no keeper on this platform yet"],
  ])("%s", (_n, s, t) => expect(engineStatusLine(s)).toBe(t));
  test("only the latest of two overlapping reads is applied", () => {
    const seq = new LatestOnly();
    const seen: string[] = [];
    const first = seq.next();
    const second = seq.next();
    second(() => seen.push("second"));
    first(() => seen.push("first"));
    seq.stop();
    expect(seen).toEqual(["second"]);
  });
});
