import { describe, expect, it } from "vitest";
import { beginRun, endRun, errorFor, inProgress, isCurrent, mark, nextStep, ownsLogin, PROVIDER_TEXTS, startSteps } from "./providerRun";

describe("provider setup runs", () => {
  it.each([
    ["install", ["pending", "pending", "pending"]],
    ["signIn", ["done", "pending", "pending"]],
    ["confirm", ["done", "done", "pending"]],
  ] as const)("starting at %s", (at, states) => expect(Object.values(startSteps(at)).map((s) => s.state)).toEqual(states));
  it("a failed step keeps its code", () => {
    expect(mark(startSteps("install"), "install", "failed", "providerInstallFailed").install).toEqual({ state: "failed", error: "providerInstallFailed" });
  });
  it.each([
    [{ installed: false, signedIn: false }, "install"],
    [{ installed: true, signedIn: false }, "signIn"],
    [{ installed: true, signedIn: true }, null],
  ])("next step for %j", (s, step) => expect(nextStep({ version: null, viaApiKey: false, ...s })).toBe(step));
  it("a verdict of an older run is stale; the flag outlives the card until the run ends", () => {
    const first = beginRun("codex");
    const second = beginRun("codex");
    expect(isCurrent("codex", first)).toBe(false);
    expect(isCurrent("codex", second)).toBe(true);
    expect(inProgress("codex")).toBe(true);
    expect(inProgress("muse")).toBe(false);
    endRun("codex");
    expect(inProgress("codex")).toBe(false);
  });
  it("login events of other agents are not the card's", () => {
    expect(ownsLogin("muse", { agentId: "provider:muse" })).toBe(true);
    expect(ownsLogin("muse", { agentId: "a1" })).toBe(false);
    expect(ownsLogin("muse", { agentId: "provider:codex" })).toBe(false);
  });
  // Codes by their texts; the connection is blamed only by its own code;
  // any other refusal shows the native side's words.
  it.each([
    ["codex", "providerLoginFailed", "Sign-in didn't finish. Try again."],
    ["muse", "providerLoginFailed", "The sign-in wasn't completed."],
    ["codex", "providerInstallFailed", "Codex couldn't be installed. Check your connection and try again."],
    ["muse", "thisPcOnly", "This computer itself doesn't need Rere Doru: This PC's threads use the one in its engine."],
    ["codex", "thisPcOnly", "This computer itself doesn't need Codex: This PC's threads use the one in its engine."],
    ["muse", "provider task failed: no threads", "provider task failed: no threads"],
    ["codex", "thisPcNotSetUp", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    ["muse", "", "Something went wrong. Try again."],
    ["muse", null, "Something went wrong. Try again."],
    ["codex", "constructor", "constructor"],
  ] as const)("%s: %j reads %j", (kind, error, text) => expect(errorFor(PROVIDER_TEXTS[kind], error)).toBe(text));
});
