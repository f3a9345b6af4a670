// @vitest-environment happy-dom
// The effort defaults store: the listener stands before the fetch, an event
// that lands while the fetch is on its way is not overwritten by it, and
// the summary line reads the engine's level for "Default".
import { afterEach, expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { setListenBackend } from "../client/listen";
import { effortDefaults, modelsOf, resetEffortDefaults, startEffortDefaults } from "./effortDefaults";
import { CLAUDE } from "./harness";
import { summary } from "./pickers";

afterEach(() => resetEffortDefaults());

function wire(answer: () => Promise<unknown>) {
  const order: string[] = [];
  let emit: (p: unknown) => void = () => {};
  setListenBackend((event, fn) => {
    order.push(`listen ${event}`);
    emit = fn;
    return () => {};
  });
  setInvoker(async (cmd) => {
    order.push(cmd);
    return answer();
  });
  return { order, emit: (p: unknown) => emit(p) };
}

it("listens first, then fetches, and takes the fetched table", async () => {
  const w = wire(async () => ({ models: { "claude-opus-5": "low", odd: 3 } }));
  await startEffortDefaults();
  expect(w.order).toEqual(["listen agents:effort-defaults-changed", "plugin:agents|effort_defaults_get"]);
  expect(effortDefaults()).toEqual({ "claude-opus-5": "low" });
  w.emit({ models: { "claude-opus-5": "max" } });
  expect(effortDefaults()).toEqual({ "claude-opus-5": "max" });
  expect(summary(CLAUDE, "Opus", "claude-opus-5", "default", effortDefaults())).toBe("This agent runs Opus at max effort.");
});

it("keeps an event that came while the fetch was on its way", async () => {
  let release: (v: unknown) => void = () => {};
  const w = wire(() => new Promise((r) => (release = r)));
  const done = startEffortDefaults();
  await new Promise((r) => setTimeout(r, 0));
  w.emit({ models: { "claude-sonnet-5": "xhigh" } });
  release({ models: { "claude-sonnet-5": "low" } });
  await done;
  expect(effortDefaults()).toEqual({ "claude-sonnet-5": "xhigh" });
});

it("a failed fetch leaves the built-in levels", async () => {
  wire(async () => Promise.reject("boom"));
  await startEffortDefaults();
  expect(effortDefaults()).toEqual({});
  expect(summary(CLAUDE, "Opus", "claude-opus-5", "default", effortDefaults())).toBe("This agent runs Opus at high effort.");
  expect(modelsOf({ models: [1] })).toBeNull();
});
