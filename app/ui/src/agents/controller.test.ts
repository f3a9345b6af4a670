// @vitest-environment happy-dom
import { describe, expect, test, vi } from "vitest";
import { AgentsController, type ControllerDeps } from "./controller";
import type { Vuvudazid } from "./rules";
import { argValues } from "../client/argValues";

// A controller over a scripted native side: each command's answer comes
// from `answers`, a function may hold it back until the test releases it.
function setup(doc: () => Vuvudazid, over: Record<string, (...a: unknown[]) => Promise<unknown>> = {}) {
  const calls: { cmd: string; args: unknown[] }[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const deps: ControllerDeps = {
    invoke: (async (cmd: string, record?: unknown) => {
      const args = argValues(cmd, record);
      calls.push({ cmd, args });
      if (over[cmd]) return over[cmd](...args);
      if (cmd === "vuvudazid_load") return structuredClone(doc());
      if (cmd === "ui_state_load") return { activeAgentId: null, composerDrafts: {}, savedDrafts: {} };
      if (cmd === "state_poll") return [];
      return null;
    }) as ControllerDeps["invoke"],
    pickFolder: async () => null,
    listen: (e, fn) => {
      listeners.set(e, fn);
      return () => listeners.delete(e);
    },
    visible: () => true,
    now: () => Date.now(),
    setTimer: () => null,
    clearTimer: () => {},
    onReturn: (fn) => {
      listeners.set("window:return", fn);
      return () => listeners.delete("window:return");
    },
  };
  return { c: new AgentsController(deps), calls, emit: (e: string, p: unknown = {}) => listeners.get(e)?.(p) };
}

const agent = (id: string, createdAt = 1) => ({ id, kind: "claude", label: id, createdAt, uiMode: "gui" });
const twoProjects = (): Vuvudazid => ({
  projects: [
    { id: "p1", name: "one", path: "/1", agents: [agent("a1")] },
    { id: "p2", name: "two", path: "/2", agents: [agent("b1")] },
  ],
});

describe("agents controller", () => {
  test("a thread change refused because its host is offline names that host", async () => {
    const doc = (): Vuvudazid => ({ ...twoProjects(), hosts: [{ id: "h1", alias: "box", label: "Build box" }] });
    const offline = (host: string) => async () => Promise.reject(`ownerEngineOffline:${host}`);
    const cases: [string, (c: AgentsController) => Promise<unknown>, string][] = [
      ["agent_rename", (c) => c.renameAgent("p1", "a1", "renamed"), "Build box is offline — this thread's changes go to it"],
      ["agent_set_important", (c) => c.setImportant("p1", "a1", true), "Build box is offline — this thread's changes go to it"],
      ["gui_set_model", (c) => c.setModel("p1", "a1", "opus", undefined), "Build box is offline — this thread's changes go to it"],
    ];
    for (const [cmd, run, text] of cases) {
      const { c } = setup(doc, { [cmd]: offline("h1") });
      await c.start();
      await run(c);
      expect(c.get().error, cmd).toBe(text);
    }
    const unknown = setup(doc, { agent_rename: offline("gone") });
    await unknown.c.start();
    await unknown.c.renameAgent("p1", "a1", "renamed");
    expect(unknown.c.get().error).toBe("The host is offline — this thread's changes go to it");
    const other = setup(doc, { agent_rename: async () => Promise.reject("agentNotFound") });
    await other.c.start();
    await other.c.renameAgent("p1", "a1", "renamed");
    expect(other.c.get().error).toMatch(/^Failed to rename agent: |not found/i);
  });

  test("a host just added joins the host list as answered, without a document load", async () => {
    const { c, calls } = setup(() => ({ ...twoProjects(), hosts: [{ id: "h1", alias: "box", label: "Build box" }] }));
    await c.start();
    const loads = calls.filter((x) => x.cmd === "vuvudazid_load").length;
    c.hostAdded({ id: "h2", alias: "gpu", label: "gpu" });
    c.hostAdded({ id: "h2", alias: "gpu", label: "gpu" });
    expect(c.get().doc.hosts).toEqual([
      { id: "h1", alias: "box", label: "Build box" },
      { id: "h2", alias: "gpu", label: "gpu" },
    ]);
    expect(calls.filter((x) => x.cmd === "vuvudazid_load").length).toBe(loads);
  });

  test("moving a thread shows the new place at once; a refusal puts the old one back and says why", async () => {
    const { c, calls } = setup(twoProjects, {
      gui_set_target: async (_p, id, host) => (host === "h-bad" ? Promise.reject("threadTargetLocked") : { ...agent(String(id)), hostId: host }),
    });
    await c.start();
    const moving = c.setTarget("p1", "a1", "h-1");
    expect(c.get().doc.projects[0].agents[0].hostId).toBe("h-1");
    expect(await moving).toBe(true);
    expect(calls.find((x) => x.cmd === "gui_set_target")?.args).toEqual(["p1", "a1", "h-1"]);
    expect(await c.setTarget("p1", "a1", null)).toBe(true);
    expect(c.get().doc.projects[0].agents[0].hostId).toBeNull();
    expect(calls.filter((x) => x.cmd === "gui_set_target").at(-1)?.args).toEqual(["p1", "a1", null]);
    expect(await c.setTarget("p1", "a1", "h-bad")).toBe(false);
    expect(c.get().doc.projects[0].agents[0].hostId).toBeNull();
    expect(c.get().error).toMatch(/^Failed to move this thread: |conversation has started/);
  });

  test("a project's default browser profile shows at once and takes the stored project; a refusal reads the document again", async () => {
    const doc = (): Vuvudazid => ({
      browserProfiles: [{ id: "bp1", name: "Work" }],
      projects: [{ id: "p1", name: "one", path: "/1", agents: [agent("chat"), { ...agent("term"), uiMode: "terminal" }, { ...agent("own"), browserProfileId: "bp1" }] }],
    });
    let answer: (p: unknown, profile: unknown) => Promise<unknown> = async () => new Promise(() => {});
    const { c, calls } = setup(doc, { project_set_default_browser_profile: (p, profile) => answer(p, profile) });
    await c.start();
    const profiles = () => Object.fromEntries(c.get().doc.projects[0].agents.map((a) => [a.id, a.browserProfileId]));
    void c.setProjectBrowserProfile("p1", "bp1");
    // Shown before the answer: the chat agent that followed the old default keeps it.
    expect(c.get().doc.projects[0].defaultBrowserProfileId).toBe("bp1");
    expect(profiles()).toEqual({ chat: "default", term: undefined, own: "bp1" });
    // The stored record wins over the guess.
    answer = async (p) => ({ id: p, name: "one", path: "/1", defaultBrowserProfileId: "bp1", agents: [agent("chat"), { ...agent("term"), uiMode: "terminal", browserProfileId: "default" }, { ...agent("own"), browserProfileId: "bp1" }] });
    expect(await c.setProjectBrowserProfile("p1", "bp1")).toBeNull();
    expect(profiles()).toEqual({ chat: null, term: "default", own: "bp1" });
    expect(calls.filter((x) => x.cmd === "project_set_default_browser_profile").map((x) => x.args)).toEqual([["p1", "bp1"], ["p1", "bp1"]]);
    // Back to the built-in profile: sent as null.
    answer = async (p) => ({ id: p, name: "one", path: "/1", agents: [] });
    expect(await c.setProjectBrowserProfile("p1", "default")).toBeNull();
    expect(c.get().doc.projects[0].defaultBrowserProfileId).toBeNull();
    expect(calls.filter((x) => x.cmd === "project_set_default_browser_profile").at(-1)?.args).toEqual(["p1", null]);

    answer = async () => Promise.reject("profileUnknown");
    const loads = calls.filter((x) => x.cmd === "vuvudazid_load").length;
    expect(await c.setProjectBrowserProfile("p1", "bp1")).toBe("Failed to change the project's browser profile: profileUnknown");
    expect(calls.filter((x) => x.cmd === "vuvudazid_load").length).toBe(loads + 1);
    expect(c.get().doc.projects[0].defaultBrowserProfileId).toBeUndefined();
    expect(c.get().error).toBeNull();
  });

  test("switching to the terminal applies the answer and drops the chat status", async () => {
    const { c, emit } = setup(twoProjects, { gui_switch_to_terminal: async (_p, id) => ({ ...agent(String(id)), uiMode: "terminal", claudeSessionId: "s-1" }) });
    await c.start();
    emit("gui:status", { agentId: "a1", status: "busy" });
    expect(await c.switchToTerminal("p1", "a1")).toBe(true);
    expect(c.get().doc.projects[0].agents[0]).toMatchObject({ uiMode: "terminal", claudeSessionId: "s-1" });
    expect(c.get().facts.gui.has("a1")).toBe(false);
    const refused = setup(twoProjects, { gui_switch_to_terminal: async () => Promise.reject("switch: childReleaseUnconfirmed") });
    await refused.c.start();
    expect(await refused.c.switchToTerminal("p1", "a1")).toBe(false);
    expect(refused.c.get().error).toBe("This thread's Claude is still shutting down, so nothing was changed. Try again in a moment.");
    expect(refused.c.get().doc.projects[0].agents[0].uiMode).toBe("gui");
  });

  test("a reload that starts before a removal finishes does not bring the project back", async () => {
    let onDisk = twoProjects();
    let finishRemove: () => void = () => {};
    const { c, emit } = setup(() => onDisk, {
      project_remove: () => new Promise<void>((r) => (finishRemove = r)).then(() => (onDisk = { projects: [onDisk.projects[1]] })),
    });
    await c.start();
    const removing = c.removeProject("p1", 0);
    expect(c.get().doc.projects.map((p) => p.id)).toEqual(["p2"]);
    // The document changed elsewhere meanwhile; its reload still holds p1.
    emit("agents:vuvudazid-changed");
    await new Promise((r) => setTimeout(r, 0));
    expect(c.get().doc.projects.map((p) => p.id)).toEqual(["p2"]);
    finishRemove();
    await removing;
    expect(c.get().doc.projects.map((p) => p.id)).toEqual(["p2"]);
  });

  test("a skip pattern shows at once; a refusal says which pattern and reads the document again", async () => {
    const { c, calls } = setup(twoProjects, { project_add_promote_ignore: async () => Promise.reject("projectNotFound") });
    await c.start();
    calls.length = 0;
    expect(await c.setSkipPattern("p1", "*.log", true)).toBe(false);
    expect(c.get().error).toBe("Failed to ignore *.log: projectNotFound");
    expect(calls.map((x) => x.cmd)).toEqual(["project_add_promote_ignore", "vuvudazid_load"]);
    expect(c.get().doc.projects[0].promoteIgnoreGlobs ?? []).toEqual([]);
    const ok = setup(twoProjects);
    await ok.c.start();
    expect(await ok.c.setSkipPattern("p2", "dist/", true)).toBe(true);
    expect(ok.c.get().doc.projects[1].promoteIgnoreGlobs).toEqual(["dist/"]);
    expect(await ok.c.setSkipPattern("p2", "dist/", false)).toBe(true);
    expect(ok.c.get().doc.projects[1].promoteIgnoreGlobs).toEqual([]);
  });

  test("reconciling hands a chat agent the colliding files in its composer, line breaks in paths made blanks", async () => {
    const doc = (): Vuvudazid => ({
      projects: [{ id: "p1", name: "one", path: "/work/one", agents: [{ ...agent("a1"), clonePath: "/clones/a\n1" }] }],
    });
    const { c } = setup(doc);
    await c.start();
    await c.reconcileWithAgent("p1", "a1", ["x.txt", "y/z.md"]);
    expect(c.get().activeAgentId).toBe("a1");
    expect(c.ui.draft("a1")).toBe(
      "Before I close this agent dir, resolve/resync all files and dirs that aren't git-tracked (untracked or gitignored) between my clone (/clones/a 1) and the project (/work/one) — not only these known collisions: x.txt, y/z.md. Compare each against the project's copy and reconcile as much as you can without asking me — merge both intents, don't blindly overwrite. If you're unsure, ask me how to proceed.",
    );
  });

  test("the agent in front is told to the native side, and so is none once it goes", async () => {
    const { c, calls } = setup(twoProjects, { project_remove: async () => null });
    await c.start();
    c.attach("a1");
    await c.removeProject("p1", 0);
    expect(calls.filter((x) => x.cmd === "agent_focus").map((x) => x.args)).toEqual([["a1"], [null]]);
  });

  test("the document asked for early is the start's, unless it changed before the start", async () => {
    const quiet = setup(twoProjects);
    quiet.c.prefetch();
    await quiet.c.start();
    expect(quiet.calls.filter((x) => x.cmd === "vuvudazid_load")).toHaveLength(1);
    expect(quiet.c.get().doc.projects.map((p) => p.id)).toEqual(["p1", "p2"]);

    let onDisk = twoProjects();
    const changed = setup(() => onDisk);
    changed.c.prefetch();
    await new Promise((r) => setTimeout(r, 0));
    onDisk = { projects: [onDisk.projects[1]] };
    changed.emit("agents:vuvudazid-changed");
    await changed.c.start();
    expect(changed.calls.filter((x) => x.cmd === "vuvudazid_load")).toHaveLength(2);
    expect(changed.c.get().doc.projects.map((p) => p.id)).toEqual(["p2"]);
    // A request the page made before this code arrived is taken over, with
    // what it saw: unchanged it is used, changed the start asks again.
    for (const seen of [false, true]) {
      const page = setup(twoProjects);
      let stopped = false;
      page.c.prefetch({ doc: Promise.resolve({ projects: [twoProjects().projects[0]] }), changed: () => seen, stop: () => void (stopped = true) });
      await page.c.start();
      expect(stopped).toBe(true);
      expect(page.calls.filter((x) => x.cmd === "vuvudazid_load")).toHaveLength(seen ? 1 : 0);
      expect(page.c.get().doc.projects.map((p) => p.id)).toEqual(seen ? ["p1", "p2"] : ["p1"]);
    }
    // After the start the change events reach the controller's own reload.
    onDisk = twoProjects();
    changed.emit("agents:vuvudazid-changed");
    await new Promise((r) => setTimeout(r, 0));
    expect(changed.c.get().doc.projects.map((p) => p.id)).toEqual(["p1", "p2"]);
  });

  test("the UI state the page asked for early names the agent in front, drawn with the document in one change", async () => {
    for (const seen of [false, true]) {
      const page = setup(twoProjects, { ui_state_load: async () => ({ activeAgentId: "a1", composerDrafts: {}, savedDrafts: {} }) });
      const ui = Promise.resolve({ activeAgentId: "b1", composerDrafts: {}, savedDrafts: {} });
      page.c.prefetch({ doc: Promise.resolve(twoProjects()), changed: () => false, stop: () => {}, ui: { state: ui, changed: () => seen } });
      // Every change the view is told of: never the document without the
      // agent the UI state puts in front.
      const told: [number, string | null][] = [];
      page.c.subscribe(() => told.push([page.c.get().doc.projects.length, page.c.get().activeAgentId]));
      await page.c.start();
      // Unchanged since it was asked, the early answer is the start's own;
      // changed, the start asks again and takes the new one.
      expect(page.calls.filter((x) => x.cmd === "ui_state_load")).toHaveLength(seen ? 1 : 0);
      expect(page.c.get().activeAgentId).toBe(seen ? "a1" : "b1");
      expect(told.some(([n, id]) => n === 2 && id === null)).toBe(false);
    }
    // An early UI state that failed leaves the document shown, nothing in front.
    const failed = setup(twoProjects);
    const refused = Promise.reject(new Error("no state"));
    refused.catch(() => {});
    failed.c.prefetch({ doc: Promise.resolve(twoProjects()), changed: () => false, stop: () => {}, ui: { state: refused, changed: () => false } });
    await failed.c.start();
    expect(failed.c.get().doc.projects.map((p) => p.id)).toEqual(["p1", "p2"]);
    expect(failed.c.get().activeAgentId).toBeNull();
    expect(failed.c.get().initializing).toBe(false);
  });

  test("early answers in before the view starts are laid out at once; the start tells the native side and asks again what changed since", async () => {
    for (const change of ["none", "doc", "ui"] as const) {
      let onDisk = twoProjects();
      const page = setup(() => onDisk, { ui_state_load: async () => ({ activeAgentId: "a1", composerDrafts: {}, savedDrafts: {} }) });
      let docSeen = false, uiSeen = false;
      page.c.prefetch({
        doc: Promise.resolve(twoProjects()),
        changed: () => docSeen,
        stop: () => {},
        ui: { state: Promise.resolve({ activeAgentId: "b1", composerDrafts: {}, savedDrafts: {} }), changed: () => uiSeen },
      });
      await page.c.laidOut;
      // Before any start: the document and the agent in front, in one change.
      expect(page.c.get().doc.projects.map((p) => p.id)).toEqual(["p1", "p2"]);
      expect(page.c.get().activeAgentId).toBe("b1");
      expect(page.c.get().initializing).toBe(false);
      expect(page.calls.map((x) => x.cmd)).toEqual([]);
      if (change === "doc") (onDisk = { projects: [onDisk.projects[1]] }), (docSeen = true);
      if (change === "ui") uiSeen = true;
      await page.c.start();
      await new Promise((r) => setTimeout(r, 0));
      expect(page.calls.filter((x) => x.cmd === "agent_focus").map((x) => x.args)).toEqual([["b1"]]);
      expect(page.calls.filter((x) => x.cmd === "vuvudazid_load")).toHaveLength(change === "doc" ? 1 : 0);
      expect(page.calls.filter((x) => x.cmd === "ui_state_load")).toHaveLength(change === "ui" ? 1 : 0);
      expect(page.c.get().doc.projects.map((p) => p.id)).toEqual(change === "doc" ? ["p2"] : ["p1", "p2"]);
    }
    // Answers that come after the start are the start's, as before: nothing
    // is laid out twice.
    const late = setup(twoProjects);
    let give: (v: unknown) => void = () => {};
    const doc = new Promise<Vuvudazid>((r) => (give = r as (v: unknown) => void));
    late.c.prefetch({ doc, changed: () => false, stop: () => {}, ui: { state: Promise.resolve({ activeAgentId: "a1", composerDrafts: {}, savedDrafts: {} }), changed: () => false } });
    const told: [number, string | null][] = [];
    late.c.subscribe(() => told.push([late.c.get().doc.projects.length, late.c.get().activeAgentId]));
    const started = late.c.start();
    give(twoProjects());
    await started;
    await late.c.laidOut;
    expect(late.c.get().activeAgentId).toBe("a1");
    expect(told.filter(([n]) => n === 2).length).toBeGreaterThan(0);
    expect(told.some(([n, id]) => n === 2 && id === null)).toBe(false);
    expect(late.calls.filter((x) => x.cmd === "agent_focus")).toHaveLength(1);
  });

  test("a failed removal brings the project back with the agent that was in front, and says why", async () => {
    const { c } = setup(twoProjects, { project_remove: async () => Promise.reject("folderInUse") });
    await c.start();
    c.attach("a1");
    const removing = c.removeProject("p1", 0);
    expect(c.get().activeAgentId).toBe(null);
    await removing;
    expect(c.get().doc.projects.map((p) => p.id)).toEqual(["p1", "p2"]);
    expect(c.get().error).toMatch(/^Something is still running in the folder being removed/);
    expect(c.get()).toMatchObject({ activeAgentId: "a1", view: "agent" });
  });

  test("an added agent's placeholder is active at once; a refusal restores the previous agent", async () => {
    let release: (v: unknown) => void = () => {};
    const { c, calls } = setup(twoProjects, { agent_add: () => new Promise((_r, rej) => (release = rej)) });
    await c.start();
    c.attach("b1");
    const adding = c.addAgent("p1", "codex", "gui");
    const ph = c.get().doc.projects[0].agents[0];
    expect(ph.id).toMatch(/^pending-/);
    expect(ph.label).toBe("agent 1");
    expect(c.get().activeAgentId).toBe(ph.id);
    // Placeholders never reach the native side.
    expect(calls.some((x) => x.args.includes(ph.id))).toBe(false);
    release("projectFolderMissing");
    await adding;
    expect(c.get().activeAgentId).toBe("b1");
    expect(c.get().doc.projects[0].agents.map((a) => a.id)).toEqual(["a1"]);
    expect(c.get().doc.projects[0].available).toBe(false);
    expect(c.get().error).toBe("This project's folder is missing — it was moved, renamed or deleted. Locate it from the project row.");
  });

  test("a renamed agent keeps 60 code points; blanks do nothing", async () => {
    const { c, calls } = setup(twoProjects);
    await c.start();
    await c.renameAgent("p1", "a1", "x".repeat(70));
    expect(calls.filter((x) => x.cmd === "agent_rename").map((x) => x.args)).toEqual([["p1", "a1", "x".repeat(60), true]]);
    await c.renameAgent("p1", "a1", "   ");
    expect(calls.filter((x) => x.cmd === "agent_rename")).toHaveLength(1);
  });

  test("gui_observe follows the sorted agent ids, once per change", async () => {
    const { c, calls } = setup(twoProjects);
    await c.start();
    await c.reload();
    expect(calls.filter((x) => x.cmd === "gui_observe").map((x) => x.args[0])).toEqual([["a1", "b1"]]);
  });

  test("a failed load says so", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { c } = setup(twoProjects, { vuvudazid_load: async () => Promise.reject("vuvudazidUnreadable") });
    await c.start();
    expect(c.get().error).toBe("Failed to load vuvudazid: vuvudazidUnreadable");
    expect(c.get().initializing).toBe(false);
    warn.mockRestore();
  });
});

describe("terminal state polling", () => {
  test("a session missing for 2.5 s is not exited; for 3.5 s it is", async () => {
    vi.useFakeTimers();
    try {
      const doc = (): Vuvudazid => ({
        projects: [{ id: "p", name: "p", path: "/p", agents: [{ id: "t1", kind: "claude", label: "t1", createdAt: 1, uiMode: "terminal" }, { id: "t2", kind: "claude", label: "t2", createdAt: 2, uiMode: "terminal" }] }],
      });
      const present = { t1: true, t2: true };
      const { c } = setup(doc, {
        state_poll: async () =>
          Object.entries(present)
            .filter(([, on]) => on)
            .map(([id]) => ({ name: `quorrin-p-${id}`, state: "idle", monitor: null, bgRunning: false })),
      });
      const deps = (c as unknown as { deps: ControllerDeps }).deps;
      deps.setTimer = (f, ms) => setTimeout(f, ms);
      deps.clearTimer = (h) => clearTimeout(h as number);
      await c.start();
      await vi.advanceTimersByTimeAsync(10);
      present.t1 = false;
      present.t2 = false;
      await vi.advanceTimersByTimeAsync(5000);
      // t1 comes back after 2.5 s, t2 stays away.
      await vi.advanceTimersByTimeAsync(2500);
      present.t1 = true;
      await vi.advanceTimersByTimeAsync(4000);
      const f = c.get().facts;
      expect(f.exited.has("t1")).toBe(false);
      expect(f.exited.has("t2")).toBe(true);
      expect(c.status("p", doc().projects[0].agents[1])).toBe("exited");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("locating a project's folder and changing a model", () => {
  test.each<[string, unknown, string | null, string[]]>([
    ["heal finds it: no dialog", { id: "p1" }, "/picked", ["project_heal"]],
    ["heal answers null: the picked folder is relocated", null, "/picked", ["project_heal", "project_relocate"]],
    ["heal answers null, the dialog is cancelled", null, null, ["project_heal"]],
  ])("%s", async (_n, healed, picked, cmds) => {
    const { c, calls } = setup(twoProjects, { project_heal: async () => healed });
    (c as unknown as { deps: ControllerDeps }).deps.pickFolder = async () => picked;
    await c.start();
    calls.length = 0;
    await c.locateFolder("p1");
    expect(calls.map((x) => x.cmd).filter((x) => x.startsWith("project_"))).toEqual(cmds);
    if (cmds.includes("project_relocate")) expect(calls.find((x) => x.cmd === "project_relocate")?.args).toEqual(["p1", "/picked"]);
  });

  test("a folder claimed by another project offers the merge; confirming merges, a refused merge says so", async () => {
    const claimed = async () => Promise.reject(new Error("projectPathClaimed:p2"));
    const { c, calls } = setup(twoProjects, { project_heal: async () => null, project_relocate: claimed });
    (c as unknown as { deps: ControllerDeps }).deps.pickFolder = async () => "/2";
    await c.start();
    await c.locateFolder("p1");
    expect(c.get().mergeOffer).toEqual({ sourceId: "p1", targetId: "p2" });
    expect(c.get().error).toBeFalsy();
    calls.length = 0;
    await c.mergeProjects("p1", "p2");
    expect(calls.find((x) => x.cmd === "project_merge_into")?.args).toEqual(["p1", "p2"]);
    expect(calls.some((x) => x.cmd === "vuvudazid_load")).toBe(true);
    expect(c.get().mergeOffer).toBe(null);

    const refused = setup(twoProjects, { project_merge_into: async () => Promise.reject(new Error("projectMergeIdCollision:a1")) });
    await refused.c.start();
    await refused.c.mergeProjects("p1", "p2");
    expect(refused.c.get().error).toBe("Failed to merge projects: projectMergeIdCollision:a1");
    // Any other relocation refusal is shown with its prefix, and offers nothing.
    const other = setup(twoProjects, { project_heal: async () => null, project_relocate: async () => Promise.reject(new Error("folderMissing")) });
    (other.c as unknown as { deps: ControllerDeps }).deps.pickFolder = async () => "/x";
    await other.c.start();
    await other.c.locateFolder("p1");
    expect(other.c.get().mergeOffer).toBe(null);
    expect(other.c.get().error).toBe("Failed to relocate project: folderMissing");
  });

  test("a refused model change puts the old model back and says so", async () => {
    const doc = (): Vuvudazid => ({ projects: [{ id: "p1", name: "one", path: "/1", agents: [{ ...agent("a1"), model: "opus", effort: "default" }] }] });
    const { c } = setup(doc, { gui_set_model: async () => Promise.reject(new Error("boom")) });
    await c.start();
    await c.setModel("p1", "a1", "sonnet", undefined);
    expect(c.get().doc.projects[0].agents[0].model).toBe("opus");
    expect(c.get().error).toBe("Failed to change the model: boom");
    const ok = setup(doc, { gui_set_model: async () => ({ ...agent("a1"), model: "sonnet", effort: "high" }) });
    await ok.c.start();
    await ok.c.setModel("p1", "a1", "sonnet", undefined);
    expect(ok.c.get().doc.projects[0].agents[0]).toMatchObject({ model: "sonnet", effort: "high" });
  });

  test("a remote terminal's end is probed with its host: reconnecting, unreachable with growing waits, asked again on return, alive or gone", async () => {
    vi.useFakeTimers();
    try {
      const remote = { id: "r1", kind: "claude", label: "r1", createdAt: 1, uiMode: "terminal", hostId: "h1" };
      const other = { id: "r2", kind: "claude", label: "r2", createdAt: 2, uiMode: "terminal", hostId: "h1" };
      // Each probe takes the next answer; a held one waits for `release`.
      const answers: unknown[] = [];
      let release: (() => void) | null = null;
      let agentsOfP = [remote, other];
      const { c, calls, emit } = setup(() => ({ projects: [{ id: "p", name: "p", path: "/p", agents: agentsOfP as never }] }), {
        agent_probe_session: async () => {
          const a = answers.shift();
          if (a === "hold") await new Promise<void>((r) => (release = r));
          if (a instanceof Error) throw a;
          return a === "hold" ? "unreachable" : a;
        },
      });
      const deps = (c as unknown as { deps: ControllerDeps }).deps;
      deps.setTimer = (f, ms) => setTimeout(f, ms);
      deps.clearTimer = (h) => clearTimeout(h as number);
      await c.start();
      const word = (a: typeof remote) => c.status("p", a as never);
      const probes = () => calls.filter((x) => x.cmd === "agent_probe_session").length;

      // One probe per agent at a time: a second end while one is out asks nothing.
      answers.push("hold");
      c.markExited("r1", null);
      c.markExited("r1", null);
      expect(word(remote)).toBe("reconnecting");
      expect(probes()).toBe(1);
      release!();
      await vi.advanceTimersByTimeAsync(0);
      expect(word(remote)).toBe("unreachable");
      // Retries after 2 s, then 4 s (any other answer or a failure is unreachable).
      answers.push(new Error("ssh: timed out"), "unreachable");
      await vi.advanceTimersByTimeAsync(1999);
      expect(probes()).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(probes()).toBe(2);
      await vi.advanceTimersByTimeAsync(3999);
      expect(probes()).toBe(2);
      await vi.advanceTimersByTimeAsync(1);
      expect(probes()).toBe(3);
      expect(word(remote)).toBe("unreachable");
      // The window focused again: asked at once, without its view (none is
      // mounted here). "alive" clears the marks; the agent is not in front,
      // so its view is not told to attach again.
      answers.push("alive");
      emit("window:return");
      await vi.advanceTimersByTimeAsync(0);
      expect(probes()).toBe(4);
      expect(word(remote)).toBe("idle");
      expect(c.get().reconnectCount.r1 ?? 0).toBe(0);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(probes()).toBe(4);

      // In front, "alive" bumps the reconnect count; "gone" ends it.
      c.attach("r2");
      answers.push("alive");
      c.markExited("r2", null);
      await vi.advanceTimersByTimeAsync(0);
      expect(c.get().reconnectCount.r2).toBe(1);
      answers.push("gone");
      c.markExited("r2", 3);
      await vi.advanceTimersByTimeAsync(0);
      expect(word(other)).toBe("exited");
      expect(c.get().facts.exited.get("r2")).toEqual({ reaped: false, code: 3 });
      expect(c.get().facts.probe.has("r2")).toBe(false);

      // An agent removed while its host does not answer is asked about no more.
      answers.push("unreachable");
      c.markExited("r1", null);
      await vi.advanceTimersByTimeAsync(0);
      expect(word(remote)).toBe("unreachable");
      const asked = probes();
      agentsOfP = [other];
      emit("agents:vuvudazid-changed");
      await vi.advanceTimersByTimeAsync(60_000);
      expect(probes()).toBe(asked);
    } finally {
      vi.useRealTimers();
    }
  });

  test("the terminal view's reports: an end, the reaper's pause with its idle hours, a restart", async () => {
    const local = { id: "t1", kind: "claude", label: "t1", createdAt: 2, uiMode: "terminal" };
    const { c, emit } = setup(() => ({ projects: [{ id: "p", name: "p", path: "/p", agents: [local] as never }] }));
    await c.start();
    const word = (a: typeof local) => c.status("p", a as never);

    c.markExited("t1", 2);
    expect(c.get().facts.exited.get("t1")).toEqual({ reaped: false, code: 2 });
    // The reaper's event after the exit it caused: a pause, with its hours;
    // a later exit report keeps it.
    emit("agent:reaped", { agentId: "t1", idleHours: 6 });
    c.markExited("t1", 0);
    expect(c.get().facts.exited.get("t1")).toEqual({ reaped: true, idleHours: 6 });
    expect(word(local)).toBe("paused");
    emit("agent:reaped", { agentId: "t1", idleHours: "many" });
    expect(c.get().facts.exited.get("t1")).toEqual({ reaped: true });
    c.clearExit("t1");
    expect(word(local)).toBe("idle");
    expect(c.get().restartCount.t1).toBe(1);
    // The old session's end right after the restart is not the new one's.
    c.markExited("t1", 1);
    expect(word(local)).toBe("idle");
  });
});

test("detach sends the command with no arguments; a failure is only logged", async () => {
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  const { c, calls } = setup(twoProjects, { agent_detach: async () => Promise.reject("gone") });
  c.detach("a1");
  await new Promise((r) => setTimeout(r, 0));
  expect(calls.filter((x) => x.cmd === "agent_detach")).toEqual([{ cmd: "agent_detach", args: [] }]);
  expect(warn).toHaveBeenCalled();
  warn.mockRestore();
});
