import { describe, expect, it } from "vitest";
import { fresh, setStep, type Checklist, type Step } from "../../setup/checklist";
import { deviceLine, deviceName } from "./cliStatus";
import { readinessLine, thisPcReady } from "./thisPcReadiness";

const steps = (o: Partial<Record<"wsl" | "engine", Partial<Step>>>): Checklist => {
  let c = fresh();
  for (const [id, p] of Object.entries(o)) c = setStep(c, id as "wsl" | "engine", p, 0);
  return c;
};
const done = { status: "done" } as const;

describe("This PC's readiness line", () => {
  it.each<[string, Checklist, string, boolean]>([
    ["engine made", steps({ wsl: done, engine: done }), "This PC: ready · threads run in its own Linux engine", false],
    ["nothing done", fresh(), "This PC: not set up yet · open the Agents app to set it up", true],
    ["waiting on a restart", steps({ wsl: { status: "running", rebootRequired: true } }), "This PC: restart Windows to finish setting it up", true],
    ["engine failed", steps({ wsl: done, engine: { status: "failed", reason: "No internet connection" } }), "This PC: set-up failed — No internet connection", true],
    ["failed without a reason", steps({ wsl: { status: "failed" } }), "This PC: set-up failed — Something went wrong", true],
    ["engine being made", steps({ wsl: done, engine: { status: "running" } }), "This PC: setting up…", false],
    // Claude and git are later steps: the engine alone makes This PC ready.
    ["only WSL", steps({ wsl: done }), "This PC: not set up yet · open the Agents app to set it up", true],
  ])("%s", (_n, c, text, warn) => expect(readinessLine(c)).toEqual({ text, warn }));
  it("is ready only with WSL and the engine done", () => {
    expect(thisPcReady(steps({ wsl: done, engine: done }))).toBe(true);
    expect(thisPcReady(steps({ wsl: done, engine: { status: "skipped" } }))).toBe(false);
  });
});

describe("the Claude Code row of This PC on Windows", () => {
  const local = (state: string, version: string | null = null, error: string | null = null) => ({ id: "local", label: "This computer", state, version, error });
  it.each<[string, ReturnType<typeof local>, { windows: boolean; thisPcReady: boolean; syncing: boolean }, string, boolean]>([
    ["checking a set-up PC", local("notInstalled"), { windows: true, thisPcReady: true, syncing: true }, "Checking This PC's engine…", false],
    ["missing from a set-up PC", local("notInstalled"), { windows: true, thisPcReady: true, syncing: false }, "Not found in This PC's engine · Windows itself doesn't need it", true],
    ["not set up, even while checking", local("notInstalled"), { windows: true, thisPcReady: false, syncing: true }, "Installed when This PC is set up · Windows itself doesn't need it", false],
    ["failed with its error", local("failed", "2.0.0", "disk full"), { windows: true, thisPcReady: true, syncing: false }, "2.0.0 · update failed in This PC's engine: disk full", true],
    ["failed without one", local("failed"), { windows: true, thisPcReady: true, syncing: false }, "unknown version · update failed in This PC's engine", true],
    ["up to date", local("current", "2.1.0"), { windows: true, thisPcReady: true, syncing: false }, "2.1.0 · up to date", false],
    ["off Windows", local("notInstalled"), { windows: false, thisPcReady: true, syncing: false }, "Claude Code not installed", true],
  ])("%s", (_n, d, side, text, warn) => expect(deviceLine(d, side)).toEqual({ text, warn }));
  it("names the local device This PC on Windows only, and no other device", () => {
    const side = { windows: true, thisPcReady: true, syncing: false };
    expect(deviceName(local("current"), side)).toBe("This PC");
    expect(deviceName(local("current"), { ...side, windows: false })).toBe("This computer");
    expect(deviceName({ id: "h1", label: "box", state: "current", version: null, error: null }, side)).toBe("box");
  });
});
