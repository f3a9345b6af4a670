// @vitest-environment happy-dom
// The agents view's chords on a controller over a scripted native side:
// what each does, and that every chord the view binds keeps the browser's
// own action (Ctrl+R reload, Ctrl+W close) away while text-field and
// terminal editing chords are left alone.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { AgentsController, type ControllerDeps } from "./controller";
import { CAPTURE_TASK, useViewKeys } from "./keys";
import { NEW_BROWSER_TAB } from "../browser/dockBus";
import { RecentSwitcher } from "./recent";
import type { Vuvudazid } from "./rules";
import { argValues } from "../client/argValues";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const term = (id: string, createdAt: number) => ({ id, kind: "claude", label: id, createdAt, uiMode: "terminal" });
const doc = (): Vuvudazid => ({
  projects: [{ id: "p", name: "p", path: "/p", agents: [term("t1", 3), term("t2", 2), { ...term("g1", 1), uiMode: "gui" }] }],
});

let calls: { cmd: string; args: unknown[] }[];
let poll: Record<string, string>;
let interruptAnswer: unknown;
let restartRefusal: string | null;
let c: AgentsController;
let asked: string[];
let renamed: string[];
let root: ReturnType<typeof createRoot>;
let box: HTMLElement;
const onRename = (e: Event) => renamed.push(String((e as CustomEvent).detail));

async function runPoll() {
  await (c as unknown as { poll: () => Promise<void> }).poll();
}

beforeEach(async () => {
  calls = [];
  poll = {};
  interruptAnswer = true;
  restartRefusal = null;
  asked = [];
  renamed = [];
  const deps: ControllerDeps = {
    invoke: (async (cmd: string, record?: unknown) => {
      const args = argValues(cmd, record);
      calls.push({ cmd, args });
      if (cmd === "vuvudazid_load") return doc();
      if (cmd === "ui_state_load") return { activeAgentId: "t1", composerDrafts: {}, savedDrafts: {} };
      if (cmd === "state_poll") return Object.entries(poll).map(([id, state]) => ({ name: `quorrin-p-${id}`, state }));
      if (cmd === "state_interrupt") return interruptAnswer;
      if (cmd === "agent_restart" && restartRefusal) throw restartRefusal;
      return null;
    }) as ControllerDeps["invoke"],
    pickFolder: async () => null,
    listen: () => () => {},
    visible: () => true,
    now: () => Date.now(),
    setTimer: () => null,
    clearTimer: () => {},
    onReturn: () => () => {},
  };
  c = new AgentsController(deps);
  await c.start();
  const acts = { closeActive: () => {}, quickSwitcher: () => {}, history: () => {}, askRestart: (id: string) => asked.push(id), recent: new RecentSwitcher(() => {}, () => {}) };
  function Keys() {
    useViewKeys(c, true, acts);
    return null;
  }
  box = document.createElement("div");
  box.innerHTML = `<input id="field"><textarea class="composer" id="composer"></textarea><div class="xterm"><textarea id="term"></textarea></div><div role="dialog"><button id="indialog">x</button></div>`;
  document.body.appendChild(box);
  root = createRoot(document.createElement("div"));
  await act(async () => root.render(<Keys />));
  window.addEventListener("vuvudazid:rename-agent", onRename);
  calls.length = 0;
});

afterEach(() => {
  window.removeEventListener("vuvudazid:rename-agent", onRename);
  act(() => root.unmount());
  box.remove();
});

// Presses a chord on an element (the body by default); answers whether the
// browser's default was prevented.
function press(chord: string, on: Element = document.body): boolean {
  const parts = chord.split("+");
  const key = parts.pop()!;
  const e = new KeyboardEvent("keydown", {
    key: key.length === 1 ? (parts.includes("Shift") ? key.toUpperCase() : key.toLowerCase()) : key,
    code: key.length === 1 ? `Key${key.toUpperCase()}` : key,
    ctrlKey: parts.includes("Control"),
    shiftKey: parts.includes("Shift"),
    altKey: parts.includes("Alt"),
    bubbles: true,
    cancelable: true,
  });
  on.dispatchEvent(e);
  return e.defaultPrevented;
}
const el = (id: string) => document.getElementById(id)!;
const cmds = () => calls.map((x) => x.cmd).filter((x) => x !== "gui_observe" && x !== "agent_focus" && x !== "ui_state_patch");

describe("agents view chords", () => {
  test("Ctrl+R renames the agent on screen, from the page or the composer; never in another field or a dialog", () => {
    expect(c.get().activeAgentId).toBe("t1");
    expect(press("Control+R")).toBe(true);
    expect(press("Control+R", el("composer"))).toBe(true);
    expect(renamed).toEqual(["t1", "t1"]);
    // Swallowed there: nothing happens, and the page is not reloaded either.
    expect(press("Control+R", el("field"))).toBe(true);
    expect(press("Control+R", el("indialog"))).toBe(true);
    expect(renamed).toEqual(["t1", "t1"]);
  });

  test("Ctrl+Shift+R restarts an idle agent at once, asks first for a busy terminal one, and does nothing in the overview", async () => {
    expect(press("Control+Shift+R")).toBe(true);
    await Promise.resolve();
    expect(cmds()).toEqual(["agent_restart"]);
    expect(calls.find((x) => x.cmd === "agent_restart")!.args).toEqual(["t1"]);
    expect(c.get().restartCount.t1).toBe(1);
    expect(asked).toEqual([]);

    poll = { t1: "busy" };
    await runPoll();
    calls.length = 0;
    // From inside the terminal too (its own Ctrl+Shift+R row).
    expect(press("Control+Shift+R", el("term"))).toBe(true);
    expect(asked).toEqual(["t1"]);
    expect(cmds()).toEqual([]);

    c.showOverview();
    expect(press("Control+Shift+R")).toBe(true);
    expect(asked).toEqual(["t1"]);
    expect(cmds()).toEqual([]);
  });

  test("a failed restart shows its text and does not count as a restart", async () => {
    restartRefusal = "noChild";
    await c.restartAgent("t1");
    expect(c.get().error).toBe("Failed to restart Claude: noChild");
    expect(c.get().restartCount.t1).toBeUndefined();
  });

  test("Ctrl+L goes to the agent that finished, then to the next busy one; in a terminal it is left to the terminal", async () => {
    poll = { t2: "done", g1: "busy" };
    await runPoll();
    // The chat agent's busy state comes from its own events, not the poll.
    expect(press("Control+L")).toBe(true);
    expect(c.get().activeAgentId).toBe("t2");
    poll = { t1: "busy", t2: "done" };
    await runPoll();
    expect(press("Control+L")).toBe(true);
    expect(c.get().activeAgentId).toBe("t1");
    // Ctrl+L clears a terminal's screen; Ctrl+Shift+L is the terminal's chord.
    expect(press("Control+L", el("term"))).toBe(false);
    expect(c.get().activeAgentId).toBe("t1");
    poll = { t1: "busy", t2: "attention" };
    await runPoll();
    expect(press("Control+Shift+L", el("term"))).toBe(true);
    expect(c.get().activeAgentId).toBe("t2");
  });

  test("the dock chords reach the chat pane from any field but a dialog's; in the overview Ctrl+T captures a task", () => {
    const heard: string[] = [];
    const names = ["vuvudazid:toggle-shell-dock", "vuvudazid:toggle-browser-dock", NEW_BROWSER_TAB, CAPTURE_TASK];
    const on = (e: Event) => heard.push(e.type);
    for (const n of names) window.addEventListener(n, on);
    try {
      c.attach("g1");
      expect(press("Control+Shift+T", el("field"))).toBe(true);
      expect(press("Control+Shift+B", el("composer"))).toBe(true);
      expect(press("Control+Shift+O")).toBe(true);
      press("Control+Shift+O", el("indialog"));
      expect(heard).toEqual(["vuvudazid:toggle-shell-dock", "vuvudazid:toggle-browser-dock", NEW_BROWSER_TAB]);
      heard.length = 0;
      c.showOverview();
      calls.length = 0;
      expect(press("Control+T")).toBe(true);
      expect(heard).toEqual([CAPTURE_TASK]);
      expect(cmds()).toEqual([]);
    } finally {
      for (const n of names) window.removeEventListener(n, on);
    }
  });

  test.each<[string, string, string, boolean]>([
    ["a dock chord with no chat agent on screen", "Control+Shift+T", "", true],
    ["a new browser tab with no chat agent", "Control+Shift+O", "", true],
    ["select all in a field", "Control+A", "field", false],
    ["undo in the composer", "Control+Z", "composer", false],
    ["the terminal's copy", "Control+Shift+C", "term", false],
    ["the terminal's paste", "Control+Shift+V", "term", false],
    ["a chord the view does not bind", "Control+Shift+Y", "", false],
  ])("%s: default prevented %s", (_n, chord, where, prevented) => {
    expect(press(chord, where ? el(where) : document.body)).toBe(prevented);
  });

  test("leaving a terminal agent that finished while in front acknowledges its session; arriving at one does too", async () => {
    poll = { t1: "done", t2: "done" };
    await runPoll();
    calls.length = 0;
    c.attach("t2");
    expect(calls.filter((x) => x.cmd === "state_ack").map((x) => x.args)).toEqual([["quorrin-p-t2"], ["quorrin-p-t1"]]);
  });

  test("a lone Escape interrupts a busy terminal agent and clears its busy state at once; an idle one is left alone", async () => {
    await c.interruptTerminal("t1");
    expect(cmds()).toEqual([]);
    poll = { t1: "busy" };
    await runPoll();
    calls.length = 0;
    interruptAnswer = false;
    await c.interruptTerminal("t1");
    expect(calls.filter((x) => x.cmd === "state_interrupt").map((x) => x.args)).toEqual([["quorrin-p-t1"]]);
    expect(c.status("p", doc().projects[0].agents[0])).toBe("busy");
    interruptAnswer = true;
    await c.interruptTerminal("t1");
    expect(c.status("p", doc().projects[0].agents[0])).toBe("idle");
  });
});
