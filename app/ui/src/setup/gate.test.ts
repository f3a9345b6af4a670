// @vitest-environment happy-dom
// The set-up gate off Windows: shown only once the app says its This PC
// engine runs in a Linux distribution of its own, while the engine is not
// set up; until the app has said, whether it blocks is an open question
// (the shell draws no view meanwhile).
import { beforeEach, expect, it, vi } from "vitest";

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  document.head.innerHTML = "";
});

async function gateWith(caps: unknown) {
  const { setInvoker } = await import("../client/commands");
  setInvoker(async (cmd) => {
    if (cmd.endsWith("|gui_capabilities")) return caps;
    throw new Error(`unexpected ${cmd}`);
  });
  return (await import("./gate")).thisPcGate;
}

it("on Linux, a page without the app's word is not set up through the checklist", async () => {
  // The capabilities answer carries no such member; the page does not ask it.
  const thisPcGate = await gateWith({ thisPcDistro: true });
  const un = thisPcGate.subscribe(() => {});
  expect(thisPcGate.settled?.("linux")).toBe(true);
  expect(thisPcGate.blocks("linux")).toBe(false);
  // Windows is set up through it whatever the app says.
  expect(thisPcGate.blocks("windows")).toBe(true);
  un();
});

it.each([
  ["distro", true],
  ["own", false],
])("the page the app serves says it at once (%s)", async (content, shown) => {
  document.head.innerHTML = `<meta name="quorrin-this-pc" content="${content}">`;
  const thisPcGate = await gateWith(new Promise(() => {}));
  const un = thisPcGate.subscribe(() => {});
  expect(thisPcGate.settled?.("linux")).toBe(true);
  expect(thisPcGate.blocks("linux")).toBe(shown);
  un();
});

it("an engine already set up needs no answer", async () => {
  localStorage.setItem("agents:first-run-this-pc", JSON.stringify({ wsl: { status: "done" }, engine: { status: "done" }, updatedAtMs: 1 }));
  const thisPcGate = await gateWith(new Promise(() => {}));
  expect(thisPcGate.settled?.("linux")).toBe(true);
  expect(thisPcGate.blocks("linux")).toBe(false);
});
