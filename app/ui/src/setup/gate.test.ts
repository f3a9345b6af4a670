// @vitest-environment happy-dom
// The set-up gate off Windows: shown only once the app says its This PC
// engine runs in a Linux distribution of its own, while the engine is not set up.
import { beforeEach, expect, it, vi } from "vitest";

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
});

async function gateWith(caps: unknown) {
  const { setInvoker } = await import("../client/commands");
  setInvoker(async (cmd) => {
    if (cmd.endsWith("|gui_capabilities")) return caps;
    throw new Error(`unexpected ${cmd}`);
  });
  return (await import("./gate")).thisPcGate;
}

it.each([
  ["an app with a distribution of its own", { thisPcDistro: true }, true],
  ["an app without one", { thisPcDistro: false }, false],
  ["an older app", {}, false],
])("on Linux, %s", async (_, caps, shown) => {
  const thisPcGate = await gateWith(caps);
  // Before the app has answered.
  expect(thisPcGate.blocks("linux")).toBe(false);
  const seen = vi.fn();
  const un = thisPcGate.subscribe(seen);
  if (shown) await vi.waitFor(() => expect(seen).toHaveBeenCalled());
  else await new Promise((r) => setTimeout(r, 0));
  expect(thisPcGate.blocks("linux")).toBe(shown);
  // Windows is set up through it whatever the app says.
  expect(thisPcGate.blocks("windows")).toBe(true);
  un();
});
