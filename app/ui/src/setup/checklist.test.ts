import { describe, expect, it } from "vitest";
import {
  brokenReason,
  failureReason,
  finishStep,
  fresh,
  gateShown,
  onDistroPoll,
  parseChecklist,
  readDistro,
  reconcile,
  serializeChecklist,
  setStep,
  statusText,
  stepOutcome,
  TODO,
  type Checklist,
  type StepId,
} from "./checklist";

const done = { ...TODO, status: "done" as const };
const state = (s: Partial<Record<StepId, Partial<typeof TODO>>>, extra: Partial<Checklist> = {}): Checklist => {
  const c = fresh(1);
  for (const [id, p] of Object.entries(s)) c.steps[id as StepId] = { ...TODO, ...p };
  return { ...c, ...extra };
};
const statuses = (c: Checklist) => Object.values(c.steps).map((s) => (s.rebootRequired ? `${s.status}+reboot` : s.status));

describe("stored state", () => {
  it("reads every step, accepting only known statuses, and round-trips", () => {
    const c = parseChecklist(JSON.stringify({ wsl: { status: "done" }, engine: { status: "bogus" }, claude: { status: "failed", reason: "x" }, updatedAtMs: 5, celebrate: "panel" }));
    expect(statuses(c)).toEqual(["done", "todo", "failed", "todo"]);
    expect(c.steps.claude.reason).toBe("x");
    expect(parseChecklist(serializeChecklist(c))).toEqual(c);
    expect(statuses(parseChecklist("{not json"))).toEqual(["todo", "todo", "todo", "todo"]);
    expect(statuses(parseChecklist(null))).toEqual(["todo", "todo", "todo", "todo"]);
  });
});

describe("texts", () => {
  it.each([
    [{ ...TODO, rebootRequired: true, status: "running" as const }, null, "Restart Windows to continue"],
    [TODO, null, "To do"],
    [{ ...TODO, status: "running" as const }, null, "Working…"],
    [{ ...TODO, status: "running" as const, progress: "Installing tools…" }, 65_000, "Installing tools… 1:05"],
    [{ ...TODO, status: "running" as const }, 3_725_000, "Working… 1:02:05"],
    [{ ...TODO, status: "failed" as const }, null, "Failed — Something went wrong · Retry"],
    [{ ...TODO, status: "failed" as const, reason: "No internet connection" }, null, "Failed — No internet connection · Retry"],
    [{ ...TODO, status: "skipped" as const }, null, "Skipped"],
  ])("%j", (step, ms, text) => expect(statusText(step, ms)).toBe(text));
});

describe("failure reasons", () => {
  it.each([
    [{ code: "own", reason: "Own words" }, "own", "Own words"],
    ["The operation was canceled by the user (1223)", "elevationDeclined", "Windows needs your permission to turn on WSL"],
    ["blocked by group policy", "wslBlockedByPolicy", "WSL is turned off by your organization"],
    ["wslNeedsReboot", "wslNeedsReboot", "Restart Windows to continue"],
    ["insufficientDisk: 200 MB free", "insufficientDisk", "Not enough free disk space"],
    ["download timed out", "noInternet", "No internet connection"],
    ["tar exited 2", "setupFailed", "tar exited 2"],
  ])("%j → %s", (err, code, reason) => expect(failureReason(err)).toEqual({ code, reason }));
  it.each([
    ["install", "distroInstallFailed"],
    ["provision", "provisionFailed"],
    ["claudeInstall", "claudeInstallFailed"],
    ["foreignDistro", "foreignDistro"],
    ["overrideRefused", "overrideRefused"],
    ["strange", "distroBroken"],
    [undefined, "distroBroken"],
  ])("broken %s → %s", (r, code) => expect(brokenReason(r).code).toBe(code));
});

describe("logged outcomes", () => {
  it("logs a failure by its code, not the text shown", () => {
    const failed = { ...TODO, status: "failed" as const, reason: "powershell did not run: entity not found" };
    expect(stepOutcome(failed, failureReason("powershell did not run: entity not found").code)).toBe("failed:setupFailed");
    expect(stepOutcome(failed, "wslBlockedByPolicy")).toBe("failed:wslBlockedByPolicy");
    expect(stepOutcome({ ...TODO, status: "skipped" })).toBe("skipped");
  });
});

describe("gate", () => {
  it.each([
    [false, state({}), false],
    [true, state({}), true],
    [true, state({ wsl: done }), true],
    [true, state({ wsl: done, engine: done }), false],
    [true, state({ wsl: done, engine: done, claude: done, git: { status: "skipped" } }, { celebrate: "gate" }), true],
    [true, state({ wsl: done, engine: done, claude: done, git: done }, { celebrate: "panel" }), false],
  ])("windows %s", (win, c, shown) => expect(gateShown(win, c)).toBe(shown));
  it("celebrates where the last step finished", () => {
    const c = finishStep(state({ wsl: done, engine: done, claude: done, git: { status: "running" } }), "git", "skipped", 2, "panel", { note: "no git" });
    expect(c.celebrate).toBe("panel");
    expect(c.steps.git).toMatchObject({ status: "skipped", note: "no git" });
    expect(finishStep(state({}), "wsl", "done", 2, "gate").celebrate).toBeUndefined();
  });
});

describe("engine step polls", () => {
  const running = state({ wsl: done, engine: { status: "running" } });
  it.each([
    ["creating", "poll", ["done", "running", "todo", "todo"], false],
    ["ready", "ready", ["done", "running", "todo", "todo"], false],
    ["wslNeedsReboot", "stop", ["running+reboot", "todo", "todo", "todo"], true],
    ["wslMissing", "stop", ["todo", "todo", "todo", "todo"], false],
    ["absent", "stop", ["done", "failed", "todo", "todo"], false],
    ["broken", "stop", ["done", "failed", "todo", "todo"], false],
  ])("%s", (st, go, after, arm) => {
    const r = onDistroPoll(running, { state: st, reason: "provision" }, 2);
    expect(r.go).toBe(go);
    expect(statuses(r.next)).toEqual(after);
    expect(r.armRestart).toBe(arm);
  });
  it("words the progress by the distribution's state", () => {
    expect(onDistroPoll(running, { state: "provisioning" }, 2).next.steps.engine.progress).toBe("Installing tools…");
    expect(onDistroPoll(running, { state: "broken", reason: "provision" }, 2).next.steps.engine.reason).toBe("The engine tools could not be installed");
  });
});

describe("reconcile", () => {
  const healthy = { state: "running" };
  const none = new Set<StepId>();
  it.each([
    ["a deleted distribution sends a done engine back, with the steps after it", state({ wsl: done, engine: done, claude: done, git: done }), { state: "absent" }, healthy, ["done", "todo", "todo", "todo"]],
    ["a broken distribution fails a done engine", state({ wsl: done, engine: done, claude: done }), { state: "broken", reason: "marker" }, healthy, ["done", "failed", "todo", "todo"]],
    ["WSL missing resets WSL, the engine and what was done", state({ wsl: done, engine: done, claude: done, git: { status: "skipped" } }), { state: "wslMissing" }, null, ["todo", "todo", "todo", "skipped"]],
    ["a waiting restart stays while WSL still reads as missing", state({ wsl: { status: "running", rebootRequired: true } }), { state: "wslMissing" }, null, ["running+reboot", "todo", "todo", "todo"]],
    ["a waiting restart stays", state({ wsl: { status: "running", rebootRequired: true } }), { state: "wslNeedsReboot" }, null, ["running+reboot", "todo", "todo", "todo"]],
    ["after the restart WSL is done", state({ wsl: { status: "running", rebootRequired: true } }), { state: "absent" }, null, ["done", "todo", "todo", "todo"]],
    ["a ready distribution with a running engine is done", state({}), { state: "ready" }, healthy, ["done", "done", "todo", "todo"]],
    ["a failing keeper is not healthy", state({ wsl: done }), { state: "ready" }, { state: "running", keeper: "app", fallbackReason: "keeperFailed" }, ["done", "todo", "todo", "todo"]],
    ["a sign-in nobody runs goes back to To do", state({ wsl: done, engine: done, claude: { status: "running" } }), { state: "ready" }, healthy, ["done", "done", "todo", "todo"]],
  ])("%s", (_n, c, d, e, after) => expect(statuses(reconcile(c, d, e, none, 2).next)).toEqual(after));

  it("resumes an engine step left running while its distribution is being made", () => {
    const r = reconcile(state({ wsl: done, engine: { status: "running" } }), { state: "provisioning" }, null, none, 2);
    expect(r.resume).toEqual(["engine"]);
    expect(statuses(r.next)).toEqual(["done", "running", "todo", "todo"]);
    expect(reconcile(r.next, { state: "provisioning" }, null, new Set<StepId>(["engine"]), 3).resume).toEqual([]);
    // Its making broke while no page watched: resumed, the poll fails it with its reason.
    expect(reconcile(state({ wsl: done, engine: { status: "running" } }), { state: "broken", reason: "claudeInstall" }, null, none, 2).resume).toEqual(["engine"]);
  });
  it("leaves a WSL step this page is turning on alone", () => {
    const c = state({ wsl: { status: "running" } });
    expect(statuses(reconcile(c, { state: "wslMissing" }, null, new Set<StepId>(["wsl"]), 2).next)).toEqual(["running", "todo", "todo", "todo"]);
  });
  it("arms the restart once and logs a reopened engine", () => {
    const first = reconcile(state({}), { state: "wslNeedsReboot" }, null, none, 2);
    expect(first.armRestart).toBe(true);
    expect(reconcile(first.next, { state: "wslNeedsReboot" }, null, none, 3).armRestart).toBe(false);
    expect(reconcile(state({ wsl: done, engine: done }), { state: "absent" }, null, none, 2).reopened).toEqual([{ step: "engine", state: "absent" }]);
  });
  it("reads the presence poll's words; an unknown presence is no answer", () => {
    const all = state({ wsl: done, engine: done, claude: done });
    expect(readDistro("unknown")).toBeNull();
    expect(statuses(reconcile(all, readDistro("present"), null, none, 2).next)).toEqual(["done", "done", "done", "todo"]);
    expect(statuses(reconcile(all, readDistro("absent"), null, none, 2).next)).toEqual(["done", "todo", "todo", "todo"]);
    expect(readDistro({ state: "broken", reason: "marker", distro: "Quorrin" })).toEqual({ state: "broken", reason: "marker" });
  });
  it("leaves the state alone without a distribution answer", () => {
    const c = state({ wsl: done });
    expect(reconcile(c, null, null, none, 2).next).toBe(c);
    expect(setStep(c, "git", { note: "n" }, 9).updatedAtMs).toBe(9);
  });
});
