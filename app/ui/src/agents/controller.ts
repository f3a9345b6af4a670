// The agents view's controller: the page's copy of the document, statuses,
// the active agent, optimistic edits with their rollback, and the error
// banner. Plain TypeScript; the view reads snapshots through subscribe.
//
// `agents/controller.ts` holds the page's copy of the document, statuses, the
// active agent, the MRU and the error banner; every edit is optimistic, and
// pending local edits (removed projects and agents, placeholder agents) are
// laid over every reloaded document, whose loads carry tickets so a slow one
// never overwrites a newer one. React reads it through
// `useSyncExternalStore`; the agents view keeps up to six agent panes
// mounted. The view's chords (`agents/keys.ts`) keep the browser's own action
// from every chord the view binds, acted on or not, so Ctrl+R never reloads
// the app; text-field rows and the terminal's editing chords are left alone.
import type { EarlyDoc } from "./earlyDoc";
import { agents, desktop, errorText, type AgentCommand, type ArgsParam } from "../client/commands";
import { subscribe } from "../client/listen";
import { refusalText } from "../client/refusals";
import {
  actionableOrder,
  type Agent,
  type Host,
  type PollEntry,
  type Project,
  type StatusFacts,
  type Vuvudazid,
  OVERVIEW,
  activeAfterRemoval,
  agentKey,
  agentStep,
  findAgent,
  isChat,
  isPlaceholder,
  mruPush,
  placeholderLabel,
  nextActionableTarget,
  projectStep,
  renameLabel,
  sessionName,
  statusWord,
  visibleAgents,
} from "./rules";
import { UiStateStore } from "./uiStateStore";
import { agentLabelForTask, detailsWithoutMarkers, terminalTaskText, type Task } from "./overview";
import { pasteTaskPrompt } from "./taskPaste";
import { handDrop } from "../chat/drops";
import { chatOnlyText } from "../chat/paneTexts";

export type View = "agent" | "overview";
export type Snapshot = {
  doc: Vuvudazid;
  initializing: boolean;
  error: string | null;
  activeAgentId: string | null;
  view: View;
  mru: string[];
  // When each key of the MRU was last visited (ms since the epoch).
  visited: Record<string, number>;
  facts: StatusFacts;
  restartCount: Record<string, number>;
  // Bumped when a remote terminal agent's host says its session is still
  // there: its view attaches again.
  reconnectCount: Record<string, number>;
  version: number;
  // A relocation refused because the folder belongs to another project:
  // the person is asked whether to merge this project into that one.
  mergeOffer: { sourceId: string; targetId: string } | null;
  // The session is ending while agents of this PC still work: the person is
  // asked whether to interrupt them.
  restartRequest: { busyAgent: boolean; backgroundProcess: boolean } | null;
  // Past threads being reopened from the history, shown under their project
  // until the reopen answers.
  reopening: { sessionId: string; projectId: string }[];
};

type Invoke = typeof agents;

export type ControllerDeps = {
  invoke: Invoke;
  pickFolder: () => Promise<string | null>;
  listen: (event: string, fn: (p: unknown) => void) => () => void;
  visible: () => boolean;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (h: unknown) => void;
  // The window focused again, or the page shown again.
  onReturn: (fn: () => void) => () => void;
};

// An end reported this soon after a restart from the UI is the old session's.
export const RESTART_EXIT_IGNORE_MS = 2000;
// A host that does not answer is asked again after 2 s, doubling to 30 s.
const PROBE_RETRY_FIRST_MS = 2000;
const PROBE_RETRY_LONGEST_MS = 30000;

export const defaultDeps = (): ControllerDeps => ({
  invoke: agents,
  pickFolder: desktop.pickFolder,
  listen: (e, fn) => subscribe(e, fn).unlisten,
  visible: () => document.visibilityState === "visible",
  now: () => Date.now(),
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (h) => clearTimeout(h as number),
  onReturn: (fn) => {
    const shown = () => document.visibilityState === "visible" && fn();
    window.addEventListener("focus", fn);
    document.addEventListener("visibilitychange", shown);
    return () => {
      window.removeEventListener("focus", fn);
      document.removeEventListener("visibilitychange", shown);
    };
  },
});

const emptyFacts = (): StatusFacts => ({
  exited: new Map(),
  probe: new Map(),
  unreachableHosts: new Set(),
  gui: new Map(),
  background: new Map(),
  poll: new Map(),
  seen: new Set(),
  activeId: null,
});

// A refusal in the view's words: a known code's own text, else the
// operation's prefix and the error as it came.
export function failureText(prefix: string, e: unknown): string {
  const t = errorText(e);
  const mapped = refusalText(t);
  return mapped !== t ? mapped : prefix + t;
}
// The same for a change that concerns one harness: its chat-only refusal
// names that harness.
function harnessFailureText(prefix: string, e: unknown, harness: string): string {
  return errorText(e) === "harnessTerminalUnsupported" ? prefix + chatOnlyText(harness) : failureText(prefix, e);
}

// The profile new threads of a project start with ("default" when it names
// none or one that is gone).
function effectiveProfile(doc: Vuvudazid, id: string | null | undefined): string {
  if (!id || id === DEFAULT_PROFILE) return DEFAULT_PROFILE;
  return (doc.browserProfiles ?? []).some((b) => (b as { id?: unknown } | null)?.id === id) ? id : DEFAULT_PROFILE;
}
const DEFAULT_PROFILE = "default";

function uuid(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : Math.random().toString(36).slice(2);
}

type Early = { doc: Promise<Vuvudazid>; changed: () => boolean; unlisten: () => void; ui: EarlyDoc["ui"] | null };

export class AgentsController {
  private snap: Snapshot = {
    doc: { projects: [] },
    initializing: true,
    error: null,
    activeAgentId: null,
    view: "agent",
    mru: [],
    visited: {},
    facts: emptyFacts(),
    restartCount: {},
    reconnectCount: {},
    version: 0,
    mergeOffer: null,
    restartRequest: null,
    reopening: [],
  };
  private subs = new Set<() => void>();
  private loadTicket = 0;
  private appliedTicket = 0;
  private removedProjects = new Set<string>();
  private removedAgents = new Set<string>();
  private placeholders = new Map<string, { projectId: string; agent: Agent }>();
  private lastAdd = { kind: "claude", uiMode: "gui" };
  private unlisteners: (() => void)[] = [];
  private pollTimer: unknown = null;
  private lastActivity = 0;
  private missSince = new Map<string, number>();
  private seenAlive = new Set<string>();
  private restartedAt = new Map<string, number>();
  // Remote sessions being asked about: the attempts so far, the retry's
  // timer (null while a probe is out) and the code their end was told with.
  private probes = new Map<string, { attempts: number; timer: unknown; code: number | null }>();
  private actionable: string[] = [];
  private observed = "";
  readonly ui: UiStateStore;

  constructor(private deps: ControllerDeps = defaultDeps()) {
    this.ui = new UiStateStore({
      load: () => deps.invoke("ui_state_load"),
      patch: (p) => deps.invoke("ui_state_patch", { patch: p }),
    });
  }

  get(): Snapshot {
    return this.snap;
  }
  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }
  private set(p: Partial<Snapshot>) {
    this.snap = { ...this.snap, ...p, version: this.snap.version + 1 };
    if (this.holding) this.held = true;
    else for (const f of this.subs) f();
  }
  // Changes made in `fn` reach the view as one.
  private holding = 0;
  private held = false;
  private together(fn: () => void) {
    this.holding++;
    try {
      fn();
    } finally {
      if (--this.holding === 0 && this.held) {
        this.held = false;
        for (const f of this.subs) f();
      }
    }
  }
  private facts(change: (f: StatusFacts) => void) {
    const f = this.snap.facts;
    const next: StatusFacts = {
      exited: new Map(f.exited),
      probe: new Map(f.probe),
      unreachableHosts: new Set(f.unreachableHosts),
      gui: new Map(f.gui),
      background: new Map(f.background),
      poll: new Map(f.poll),
      seen: new Set(f.seen),
      activeId: f.activeId,
    };
    change(next);
    this.actionable = actionableOrder(this.snap.doc, this.actionable, next);
    this.set({ facts: next });
  }

  status(projectId: string, a: Agent): string {
    return statusWord(projectId, a, this.snap.facts);
  }

  fail(cmd: string, prefix: string, e: unknown) {
    this.logFailure(cmd, e);
    this.set({ error: failureText(prefix, e) });
  }
  // A thread's change the host that owns it must take: while that host is
  // offline the refusal names it, by its label ("The host" without one).
  failThread(cmd: string, prefix: string, e: unknown) {
    const offline = /^ownerEngineOffline:(.*)$/.exec(errorText(e));
    if (!offline) return this.fail(cmd, prefix, e);
    this.logFailure(cmd, e);
    const host = (this.snap.doc.hosts ?? []).find((h) => (h as { id?: unknown } | null)?.id === offline[1]) as { label?: unknown } | undefined;
    const label = typeof host?.label === "string" && host.label.trim() !== "" ? host.label : "The host";
    this.set({ error: `${label} is offline — this thread's changes go to it` });
  }
  // The console's line of a failed command, named after it; the banner's
  // text is the caller's.
  logFailure(cmd: string, e: unknown) {
    console.error(`[vuvudazid] ${cmd} failed`, e);
  }
  clearError() {
    this.set({ error: null });
  }
  noteActivity() {
    this.lastActivity = this.deps.now();
    if (this.pollTimer !== null) this.schedulePoll(1000);
  }

  // Start --------------------------------------------------------------
  // The document asked for as soon as the view's code is there, before the
  // view is drawn. A change announced before the view starts makes the start
  // ask again, so the early answer is never staler than a load at start.
  // The page may have asked already (`askDocEarly`); that request is taken
  // over with what it saw of the change events.
  private early: Early | null = null;
  prefetch(asked: EarlyDoc | null = null): void {
    if (this.early || this.started) {
      asked?.stop();
      return;
    }
    if (asked) {
      const early = (this.early = { doc: asked.doc, changed: asked.changed, unlisten: asked.stop, ui: asked.ui ?? null });
      const ui = early.ui;
      if (ui)
        this.laidOut = Promise.allSettled([early.doc, ui.state]).then(([doc, state]) => {
          if (doc.status === "fulfilled" && state.status === "fulfilled") this.prime(early, doc.value, state.value);
        });
      return;
    }
    const doc = this.deps.invoke("vuvudazid_load");
    doc.catch(() => {}); // answered at start
    let changed = false;
    const unlisten = this.deps.listen("agents:vuvudazid-changed", () => void (changed = true));
    this.early = { doc, changed: () => changed, unlisten, ui: null };
  }
  // Settles once the early answers are in (laid out or not); at once when
  // none were asked.
  laidOut: Promise<void> = Promise.resolve();
  // Both early answers came before the view started: laid out now, so the
  // view's first render already holds the sidebar and the pane in front.
  // Only the snapshot changes here; the start does the rest.
  private primed = false;
  private prime(early: Early, doc: Vuvudazid, state: unknown) {
    if (this.started || this.early !== early || early.changed() || early.ui?.changed()) return;
    this.primed = true;
    this.ui.take(state);
    this.appliedTicket = ++this.loadTicket;
    this.together(() => {
      this.set({ doc: this.withPending(doc), initializing: false });
      const want = this.ui.active();
      const f = want ? findAgent(this.snap.doc, want) : null;
      if (f && f.agent.preserved !== true) this.showActive(want);
    });
  }
  private takeEarly(): { doc: Promise<Vuvudazid> | null; ui: Promise<unknown> | null } {
    const e = this.early;
    this.early = null;
    if (!e) return { doc: null, ui: null };
    e.unlisten();
    return { doc: e.changed() ? null : e.doc, ui: e.ui && !e.ui.changed() ? e.ui.state : null };
  }
  private started = false;

  async start(): Promise<void> {
    this.started = true;
    const early = this.takeEarly();
    const ev = (name: string, fn: (p: Record<string, unknown>) => void) =>
      this.unlisteners.push(this.deps.listen(name, (p) => fn((p ?? {}) as Record<string, unknown>)));
    ev("agents:vuvudazid-changed", () => void this.reload());
    ev("agents:ui-state-changed", () => void this.ui.load());
    this.unlisteners.push(this.deps.onReturn(() => this.probeUnreachableNow()));
    ev("gui:status", (p) => {
      const id = String(p.agentId ?? "");
      const s = String(p.status ?? "");
      this.facts((f) => {
        // Newly waiting on the user: not seen in that state yet.
        if ((s === "done" || s === "attention") && f.gui.get(id) !== s && this.snap.activeAgentId !== id) f.seen.delete(id);
        f.gui.set(id, s);
      });
    });
    ev("gui:background", (p) =>
      this.facts((f) => f.background.set(String(p.agentId ?? ""), { running: p.running === true, awaited: p.awaited === true })),
    );
    ev("gui:session", (p) => this.patchAgent(String(p.agentId ?? ""), { claudeSessionId: String(p.sessionId ?? "") }));
    ev("agent:reaped", (p) => {
      const hours = typeof p.idleHours === "number" && Number.isFinite(p.idleHours) && p.idleHours >= 0 ? p.idleHours : undefined;
      this.facts((f) => f.exited.set(String(p.agentId ?? ""), hours === undefined ? { reaped: true } : { reaped: true, idleHours: hours }));
    });
    ev("agents://notify-activate", (p) => this.attach(String(p.agentId ?? p.threadId ?? "")));
    ev("agents://restart-requested", (p) =>
      this.set({ restartRequest: { busyAgent: p.busyAgent === true, backgroundProcess: p.backgroundProcess === true } }),
    );
    if (this.primed) {
      // What changed since the early answers is asked again.
      if (!early.doc) void this.reload();
      if (!early.ui) void this.ui.load();
      if (this.snap.activeAgentId) this.tellActive(this.snap.activeAgentId);
      this.observe();
      this.schedulePoll(0);
      return;
    }
    // The document is laid out with the agent in front in one change, so
    // the sidebar and the front pane are drawn in one frame.
    const ui = this.ui.load(early.ui);
    await this.loadDoc(early.doc, ui, () => {
      const want = this.ui.active();
      const f = want ? findAgent(this.snap.doc, want) : null;
      if (f && f.agent.preserved !== true) this.setActive(want);
    });
    await ui;
    this.set({ initializing: false });
    this.observe();
    this.schedulePoll(0);
  }

  stop() {
    for (const u of this.unlisteners) u();
    this.unlisteners = [];
    if (this.pollTimer !== null) this.deps.clearTimer(this.pollTimer);
    this.pollTimer = null;
  }

  // `gate`: waited for (it never fails) before the answer is applied;
  // `applied`: run at once after it is, in the same change of the view.
  private async loadDoc(early: Promise<Vuvudazid> | null = null, gate: Promise<void> | null = null, applied: () => void = () => {}): Promise<boolean> {
    const t = ++this.loadTicket;
    try {
      const doc = await (early ?? this.deps.invoke("vuvudazid_load"));
      if (gate) await gate;
      if (t < this.appliedTicket) {
        applied();
        return true;
      }
      this.appliedTicket = t;
      this.together(() => {
        this.set({ doc: this.withPending(doc) });
        applied();
      });
      this.observe();
      return true;
    } catch (e) {
      if (this.snap.initializing) this.set({ error: "Failed to load vuvudazid: " + errorText(e) });
      else console.warn("[vuvudazid] vuvudazid_load failed", e);
      return false;
    }
  }
  reload(): Promise<boolean> {
    return this.loadDoc();
  }

  // A host the engine just registered joins the host list as it answered it.
  hostAdded(host: Host) {
    const doc = this.snap.doc;
    const hosts = doc.hosts ?? [];
    if (hosts.some((h) => h.id === host.id)) return;
    this.set({ doc: { ...doc, hosts: [...hosts, host] } });
  }

  // Pending local edits laid over a loaded document.
  private withPending(doc: Vuvudazid): Vuvudazid {
    const projects = (doc.projects ?? [])
      .filter((p) => !this.removedProjects.has(p.id))
      .map((p) => {
        let as = (p.agents ?? []).filter((a) => !this.removedAgents.has(a.id));
        for (const ph of this.placeholders.values())
          if (ph.projectId === p.id && !as.some((a) => a.id === ph.agent.id)) as = [ph.agent, ...as];
        return { ...p, agents: as };
      });
    return { ...doc, projects };
  }

  private observe() {
    const ids = this.snap.doc.projects.flatMap((p) => p.agents.map((a) => a.id)).filter((id) => !isPlaceholder(id)).sort();
    const key = ids.join("\n");
    if (key === this.observed) return;
    this.observed = key;
    this.deps.invoke("gui_observe", { agentIds: ids }).catch((e) => console.warn("[vuvudazid] gui_observe failed", e));
  }

  private patchProject(id: string, change: (p: Project) => Project) {
    const doc = this.snap.doc;
    this.set({ doc: { ...doc, projects: doc.projects.map((p) => (p.id === id ? change(p) : p)) } });
  }

  private patchAgent(id: string, fields: Partial<Agent>) {
    if (!id) return;
    const doc = this.snap.doc;
    this.set({
      doc: { ...doc, projects: doc.projects.map((p) => ({ ...p, agents: p.agents.map((a) => (a.id === id ? { ...a, ...fields } : a)) })) },
    });
  }

  // Navigation ------------------------------------------------------------
  private setActive(id: string | null) {
    const prev = this.snap.activeAgentId;
    if (!this.showActive(id)) return;
    this.tellActive(id);
    // The agent left behind was seen finishing: its session hears so too.
    if (prev && prev !== id) this.ackDone(prev);
  }
  // The view's side of a change of the agent in front; false when it is
  // already in front.
  private showActive(id: string | null): boolean {
    const prev = this.snap.activeAgentId;
    if (prev === id && this.snap.view === "agent") return false;
    this.set({ activeAgentId: id, view: "agent", ...(id ? this.visit(agentKey(id)) : {}) });
    this.facts((f) => {
      f.activeId = id;
      if (id) f.seen.add(id);
    });
    return true;
  }
  // A terminal agent's finished session, acknowledged.
  private ackDone(id: string) {
    const found = findAgent(this.snap.doc, id);
    if (!found || isChat(found.agent) || isPlaceholder(id)) return;
    const name = sessionName(found.project.id, id);
    if (this.snap.facts.poll.get(name)?.state === "done")
      this.deps.invoke("state_ack", { sessionName: name }).catch((e) => console.warn("[vuvudazid] state_ack failed", e));
  }
  // The native side's: the UI state, the reaper's spared agent, the ack.
  private tellActive(id: string | null) {
    if (id && !isPlaceholder(id)) {
      this.ui.setActive(id);
      this.deps.invoke("agent_focus", { agentId: id }).catch((e) => console.warn("[vuvudazid] agent_focus failed", e));
      this.ackDone(id);
    } else if (id === null) {
      this.ui.setActive(null);
      // The native side's reaper spares the agent on screen: say that none is.
      this.deps.invoke("agent_focus", { agentId: null }).catch((e) => console.warn("[vuvudazid] agent_focus failed", e));
    }
  }

  // A past thread of a project reopened as a new agent of it, which is then
  // adopted. One session is reopened once at a time; the answer is the new
  // agent, or null when that session is already being reopened.
  async reopenThread(sessionId: string, hostId: string | null, projectId: string): Promise<Agent | null> {
    if (this.snap.reopening.some((r) => r.sessionId === sessionId)) return null;
    this.set({ reopening: [...this.snap.reopening, { sessionId, projectId }] });
    try {
      const a = await this.deps.invoke("history_reopen", { sessionId, hostId, projectId });
      this.adopt(projectId, a);
      return a;
    } finally {
      this.set({ reopening: this.snap.reopening.filter((r) => r.sessionId !== sessionId) });
    }
  }
  // An agent made elsewhere: at the top of its project, then in front.
  private adopt(projectId: string, a: Agent) {
    if (!findAgent(this.snap.doc, a.id)) this.patchProject(projectId, (p) => ({ ...p, agents: [a, ...p.agents] }));
    this.attach(a.id);
    void this.reload();
  }

  attach(id: string) {
    if (!id || !findAgent(this.snap.doc, id)) return;
    this.noteActivity();
    this.setActive(id);
  }
  showOverview() {
    this.set({ view: "overview", ...this.visit(OVERVIEW) });
  }
  // The MRU with `key` first, and its visited times kept to the keys it holds.
  private visit(key: string): { mru: string[]; visited: Record<string, number> } {
    const mru = mruPush(this.snap.mru, key);
    const visited: Record<string, number> = {};
    for (const k of mru) if (k !== key && this.snap.visited[k] !== undefined) visited[k] = this.snap.visited[k];
    visited[key] = this.deps.now();
    return { mru, visited };
  }
  go(target: string) {
    if (target === OVERVIEW) this.showOverview();
    else this.attach(target);
  }
  current(): string | null {
    return this.snap.view === "overview" ? OVERVIEW : this.snap.activeAgentId;
  }
  stepAgent(delta: 1 | -1) {
    this.go(agentStep(this.snap.doc, this.current(), delta));
  }
  stepProject(delta: 1 | -1) {
    this.go(projectStep(this.snap.doc, this.current(), delta));
  }
  nextActionable() {
    const f = this.snap.facts;
    this.actionable = actionableOrder(this.snap.doc, this.actionable, f);
    const id = nextActionableTarget(this.snap.doc, this.actionable, f, this.snap.view === "agent" ? this.snap.activeAgentId : null);
    if (id) this.attach(id);
  }

  // Projects ------------------------------------------------------------------
  async pickAndAddProject(): Promise<void> {
    let path: string | null;
    try {
      path = await this.deps.pickFolder();
    } catch (e) {
      this.set({ error: "Failed to open dialog: " + errorText(e) });
      return;
    }
    if (!path) return;
    await this.addProject(path);
  }

  async addProject(path: string): Promise<void> {
    this.noteActivity();
    try {
      const p = await this.deps.invoke("project_add", { path });
      await this.reload();
      const doc = this.snap.doc;
      const i = doc.projects.findIndex((x) => x.id === p?.id);
      if (i > 0) {
        const projects = [doc.projects[i], ...doc.projects.filter((_, k) => k !== i)];
        this.set({ doc: { ...doc, projects } });
        this.deps.invoke("project_reorder", { orderedIds: projects.map((x) => x.id) }).catch((e) => console.warn("[vuvudazid] project_reorder failed", e));
      }
      const first = i >= 0 ? visibleAgents(this.snap.doc.projects[0])[0] : undefined;
      if (first) this.setActive(first.id);
    } catch (e) {
      this.fail("project_add", "Failed to add project: ", e);
    }
  }

  async removeProject(projectId: string, lossyCount = 0): Promise<void> {
    this.removedProjects.add(projectId);
    const active = this.snap.activeAgentId;
    const inIt = active && this.snap.doc.projects.find((p) => p.id === projectId)?.agents.some((a) => a.id === active);
    this.set({ doc: this.withPending(this.snap.doc) });
    if (inIt) this.setActive(null);
    try {
      await this.deps.invoke("project_remove", { projectId, lossyCount });
    } catch (e) {
      this.removedProjects.delete(projectId);
      this.fail("project_remove", "Failed to remove project: ", e);
      await this.reload();
      // The project is back: so is the agent that was in front, unless
      // another one was opened meanwhile.
      if (inIt && active && this.snap.activeAgentId === null && findAgent(this.snap.doc, active)) this.setActive(active);
      return;
    }
    await this.reload();
    this.removedProjects.delete(projectId);
  }

  // Heal first (the folder may be found again where it was moved); when
  // heal answers null, the person picks the new place and it is relocated.
  async locateFolder(projectId: string): Promise<void> {
    try {
      const healed = await this.deps.invoke("project_heal", { projectId });
      if (healed !== null && healed !== undefined) {
        await this.reload();
        return;
      }
    } catch (e) {
      this.fail("project_heal", "Failed to locate project folder: ", e);
      return;
    }
    let path: string | null;
    try {
      path = await this.deps.pickFolder();
    } catch (e) {
      this.set({ error: "Failed to open dialog: " + errorText(e) });
      return;
    }
    if (!path) return;
    try {
      await this.deps.invoke("project_relocate", { projectId, path });
    } catch (e) {
      const claimed = /projectPathClaimed:([^\s:]+)/.exec(errorText(e));
      if (claimed && claimed[1] !== projectId) {
        this.set({ mergeOffer: { sourceId: projectId, targetId: claimed[1] } });
        return;
      }
      this.fail("project_relocate", "Failed to relocate project: ", e);
    }
    await this.reload();
  }

  // A project skip pattern, changed in the view first; a refusal shows its
  // text and the document is read again.
  async setSkipPattern(projectId: string, pattern: string, skip: boolean): Promise<boolean> {
    const doc = this.snap.doc;
    this.set({
      doc: {
        ...doc,
        projects: doc.projects.map((p) => {
          if (p.id !== projectId) return p;
          const globs = (p.promoteIgnoreGlobs ?? []).filter((g) => g !== pattern);
          return { ...p, promoteIgnoreGlobs: skip ? [...globs, pattern] : globs };
        }),
      },
    });
    try {
      await this.deps.invoke(skip ? "project_add_promote_ignore" : "project_remove_promote_ignore", { projectId, pattern });
      return true;
    } catch (e) {
      const cmd = skip ? "project_add_promote_ignore" : "project_remove_promote_ignore";
      this.fail(cmd, (skip ? "Failed to ignore " : "Failed to unignore ") + pattern + ": ", e);
      await this.reload();
      return false;
    }
  }

  // Hands the agent the files that changed on both sides, in its composer
  // (a chat agent) or typed into its terminal.
  async reconcileWithAgent(projectId: string, agentId: string, files: string[]): Promise<void> {
    const found = findAgent(this.snap.doc, agentId);
    if (!found || found.project.id !== projectId) return;
    const flat = (t: string) => t.replace(/[\r\n]+/g, " ");
    const text =
      "Before I close this agent dir, resolve/resync all files and dirs that aren't git-tracked (untracked or gitignored) between my clone (" +
      flat(found.agent.clonePath ?? "") +
      ") and the project (" +
      flat(found.project.path) +
      ") — not only these known collisions: " +
      files.join(", ") +
      ". Compare each against the project's copy and reconcile as much as you can without asking me — merge both intents, don't blindly overwrite. If you're unsure, ask me how to proceed.";
    this.attach(agentId);
    if (isChat(found.agent)) {
      this.ui.setDraft(agentId, text);
      return;
    }
    const failed = await pasteTaskPrompt(
      { invoke: this.deps.invoke, sleep: (ms) => new Promise((r) => this.deps.setTimer(r, ms)), now: this.deps.now },
      agentId,
      text,
    );
    if (failed) this.set({ error: failed });
  }

  // "Continue anyway" (true), "Keep working" or closing (false).
  answerRestart(allow: boolean): void {
    this.set({ restartRequest: null });
    this.deps.invoke("restart_gate_reply", { allow }).catch((e) => console.warn("[vuvudazid] restart_gate_reply failed", e));
  }

  cancelMerge(): void {
    this.set({ mergeOffer: null });
  }

  async mergeProjects(sourceId: string, targetId: string): Promise<void> {
    this.set({ mergeOffer: null });
    try {
      await this.deps.invoke("project_merge_into", { sourceProjectId: sourceId, targetProjectId: targetId });
    } catch (e) {
      this.fail("project_merge_into", "Failed to merge projects: ", e);
    }
    await this.reload();
  }

  // A task in one project; the document reloads to show it. Answers the
  // refusal code, or null.
  async addTask(projectId: string | null, title: string, details: string): Promise<string | null> {
    const t = title.trim();
    if (t === "") return "empty";
    try {
      await this.deps.invoke("task_add", { projectId, title: t, details, attachments: [] });
    } catch (e) {
      this.fail("task_add", "Failed to add task: ", e);
      return errorText(e);
    }
    await this.reload();
    return null;
  }

  // Every task of the document, each with the project it is in ("" for the pool).
  private mapTasks(fn: (t: Task, projectId: string) => Task | null) {
    const doc = this.snap.doc;
    const each = (list: Task[] | undefined, pid: string) => (list ?? []).map((t) => fn(t, pid)).filter((t): t is Task => t !== null);
    this.set({
      doc: { ...doc, tasks: each(doc.tasks as Task[] | undefined, ""), projects: doc.projects.map((p) => ({ ...p, tasks: each(p.tasks as Task[] | undefined, p.id) })) },
    });
  }
  private async taskCall<K extends AgentCommand>(cmd: K, prefix: string, ...args: ArgsParam<K>): Promise<boolean> {
    try {
      await this.deps.invoke(cmd, ...args);
      return true;
    } catch (e) {
      this.fail(cmd, prefix, e);
      await this.reload();
      return false;
    }
  }

  async updateTask(t: Task, title: string, details: string, attachments = (t as { attachments?: object[] }).attachments ?? []): Promise<void> {
    const ti = title.trim();
    const same = JSON.stringify(attachments) === JSON.stringify((t as { attachments?: object[] }).attachments ?? []);
    if (ti === "" || (ti === t.title && details === (t.details ?? "") && same)) return;
    this.mapTasks((x) => (x.id === t.id ? ({ ...x, title: ti, details, attachments } as Task) : x));
    if (await this.taskCall("task_update", "Failed to update task: ", { projectId: t.projectId || undefined, taskId: t.id, title: ti, details, attachments })) await this.reload();
  }

  async removeTask(t: Task): Promise<void> {
    this.mapTasks((x) => (x.id === t.id ? null : x));
    if (await this.taskCall("task_remove", "Failed to delete task: ", { projectId: t.projectId || undefined, taskId: t.id })) await this.reload();
  }

  // The board's order, first on top; orders across projects and the pool.
  async reorderTasks(ids: string[]): Promise<void> {
    const n = ids.length;
    const order = new Map(ids.map((id, i) => [id, n - i]));
    this.mapTasks((x) => (order.has(x.id) ? { ...x, order: order.get(x.id) } : x));
    if (await this.taskCall("task_reorder", "Failed to reorder tasks: ", { orderedIds: ids })) await this.reload();
  }

  async assignTask(t: Task, projectId: string): Promise<void> {
    if (await this.taskCall("task_assign_project", "Failed to assign project: ", { taskId: t.id, projectId })) await this.reload();
  }

  // A new agent from a task of a project: labelled by the task, first in its
  // project, linked to the task, and given the task's text.
  async startFromTask(t: Task): Promise<void> {
    const projectId = t.projectId;
    const project = projectId ? this.snap.doc.projects.find((p) => p.id === projectId) : undefined;
    if (!project || (t.status ?? "todo") !== "todo") return;
    this.noteActivity();
    const { kind, uiMode } = this.lastAdd;
    let added: Agent;
    try {
      added = await this.deps.invoke("agent_add", { projectId: project.id, label: agentLabelForTask(t.title), uiMode, kind });
    } catch (e) {
      this.fail("agent_add", "Failed to start agent: ", e);
      return;
    }
    const doc = this.snap.doc;
    this.set({
      doc: { ...doc, projects: doc.projects.map((p) => (p.id === project.id ? { ...p, agents: [added, ...p.agents.filter((a) => a.id !== added.id)] } : p)) },
    });
    this.mapTasks((x) => (x.id === t.id ? { ...x, status: "inprogress", agentId: added.id } as Task : x));
    this.deps
      .invoke("agent_reorder", { projectId: project.id, orderedIds: [added.id, ...project.agents.map((a) => a.id).filter((id) => id !== added.id)] })
      .catch((e) => console.warn("[vuvudazid] agent_reorder failed", e));
    this.attach(added.id);
    try {
      await this.deps.invoke("task_start", { projectId: project.id, taskId: t.id, agentId: added.id });
    } catch (e) {
      this.fail("task_start", "Failed to link task to agent: ", e);
    }
    const images = ((t as { attachments?: { path?: string }[] }).attachments ?? []).map((a) => a.path).filter((p): p is string => typeof p === "string");
    let existing: string[] = [];
    if (images.length) {
      try {
        existing = (await this.deps.invoke("attachment_paths_existing", { paths: images })) ?? [];
      } catch {
        if (isChat(added)) this.set({ error: "Task images could not be attached to the new thread." });
      }
    }
    if (isChat(added)) {
      this.ui.setDraft(added.id, detailsWithoutMarkers(t.details ?? ""));
      if (existing.length) handDrop(added.id, existing);
    } else {
      const failed = await pasteTaskPrompt(
        { invoke: this.deps.invoke, sleep: (ms) => new Promise((r) => this.deps.setTimer(r, ms)), now: this.deps.now },
        added.id,
        terminalTaskText(t.details ?? "", existing),
      );
      if (failed) this.set({ error: failed });
    }
    await this.reload();
  }

  async renameProject(projectId: string, name: string): Promise<void> {
    const n = name.trim();
    if (!n) return;
    try {
      await this.deps.invoke("project_rename", { projectId, name: n });
    } catch (e) {
      this.fail("project_rename", "", e);
    }
    await this.reload();
  }

  async reorderProjects(ids: string[]): Promise<void> {
    const doc = this.snap.doc;
    const byId = new Map(doc.projects.map((p) => [p.id, p]));
    this.set({ doc: { ...doc, projects: ids.map((id) => byId.get(id)!).filter(Boolean) } });
    try {
      await this.deps.invoke("project_reorder", { orderedIds: ids });
    } catch (e) {
      this.fail("project_reorder", "Failed to reorder projects: ", e);
      await this.reload();
    }
  }

  // Agents ----------------------------------------------------------------------
  async addAgent(projectId: string, kind?: string, uiMode?: string): Promise<void> {
    const project = this.snap.doc.projects.find((p) => p.id === projectId);
    if (!project) return;
    this.noteActivity();
    const k = kind ?? this.lastAdd.kind;
    const m = uiMode ?? this.lastAdd.uiMode;
    this.lastAdd = { kind: k, uiMode: m };
    const ph: Agent = { id: `pending-${uuid()}`, kind: k, uiMode: m, label: placeholderLabel(project), createdAt: Math.floor(this.deps.now() / 1000), order: null };
    const prev = this.snap.activeAgentId;
    const prevView = this.snap.view;
    this.placeholders.set(ph.id, { projectId, agent: ph });
    this.set({ doc: this.withPending(this.snap.doc) });
    this.setActive(ph.id);
    try {
      const added = await this.deps.invoke("agent_add", { projectId, uiMode: m, kind: k });
      this.placeholders.delete(ph.id);
      // The new agent stands where its placeholder stood until the reload.
      const doc = this.snap.doc;
      this.set({
        doc: { ...doc, projects: doc.projects.map((p) => (p.id === projectId ? { ...p, agents: p.agents.map((a) => (a.id === ph.id ? added : a)) } : p)) },
      });
      this.setActive(added.id);
      await this.reload();
    } catch (e) {
      this.placeholders.delete(ph.id);
      this.set({ doc: this.withPending(this.snap.doc) });
      const doc = this.snap.doc;
      this.set({ doc: { ...doc, projects: doc.projects.map((p) => ({ ...p, agents: p.agents.filter((a) => a.id !== ph.id) })) } });
      if (prevView === "overview") this.showOverview();
      else this.setActive(prev && findAgent(this.snap.doc, prev) ? prev : null);
      const t = errorText(e);
      if (t === "projectFolderMissing") {
        this.set({
          doc: { ...this.snap.doc, projects: this.snap.doc.projects.map((p) => (p.id === projectId ? { ...p, available: false } : p)) },
          error: "This project's folder is missing — it was moved, renamed or deleted. Locate it from the project row.",
        });
      } else {
        this.logFailure("agent_add", e);
        this.set({ error: harnessFailureText("Failed to add agent: ", e, k) });
      }
    }
  }

  // A remote agent is made on the host's side first (no placeholder); once
  // it is there it stands first in its project and is the active agent, as
  // a local add leaves it. A refusal is the caller's to show.
  async addRemoteAgent(projectId: string, hostId: string): Promise<void> {
    this.noteActivity();
    const added = (await this.deps.invoke("agent_add_remote", { projectId, hostId })) as Agent;
    const doc = this.snap.doc;
    this.set({
      doc: { ...doc, projects: doc.projects.map((p) => (p.id === projectId ? { ...p, agents: [added, ...p.agents.filter((a) => a.id !== added.id)] } : p)) },
    });
    this.setActive(added.id);
    await this.reload();
  }

  async renameAgent(projectId: string, agentId: string, label: string, syncSession = true): Promise<void> {
    const f = findAgent(this.snap.doc, agentId);
    if (!f) return;
    const next = renameLabel(label, f.agent.label);
    if (next === null) return;
    this.patchAgent(agentId, { label: next });
    try {
      await this.deps.invoke("agent_rename", { projectId, agentId, label: next, syncSession });
    } catch (e) {
      this.failThread("agent_rename", "Failed to rename agent: ", e);
      await this.reload();
    }
  }

  // The agent's model and effort; the answer is the record as stored.
  async setModel(projectId: string, agentId: string, model: string | undefined, effort: string | undefined): Promise<void> {
    const f = findAgent(this.snap.doc, agentId);
    if (!f) return;
    const before = { model: f.agent.model, effort: f.agent.effort };
    this.patchAgent(agentId, { ...(model !== undefined ? { model } : {}), ...(effort !== undefined ? { effort } : {}) });
    try {
      const stored = await this.deps.invoke("gui_set_model", { projectId, agentId, model, effort });
      if (stored && typeof stored === "object") this.patchAgent(agentId, { model: stored.model, effort: stored.effort });
    } catch (e) {
      this.patchAgent(agentId, before);
      this.failThread("gui_set_model", "Failed to change the model: ", e);
    }
  }

  // The profile new threads of a project start with. Chat agents that
  // followed the old default keep it (the native side pins them the same
  // way); the stored project then replaces that guess. Answers null, or the
  // refusal in the view's words once the document is read again.
  async setProjectBrowserProfile(projectId: string, profileId: string | null): Promise<string | null> {
    const doc = this.snap.doc;
    const next = profileId === DEFAULT_PROFILE ? null : profileId;
    const before = effectiveProfile(doc, doc.projects.find((x) => x.id === projectId)?.defaultBrowserProfileId);
    const pinned = before !== effectiveProfile(doc, next);
    this.patchProject(projectId, (q) => ({
      ...q,
      defaultBrowserProfileId: next,
      agents: pinned ? q.agents.map((a) => (!a.browserProfileId && isChat(a) ? { ...a, browserProfileId: before } : a)) : q.agents,
    }));
    let stored: unknown;
    try {
      stored = await this.deps.invoke("project_set_default_browser_profile", { projectId, profileId: next });
    } catch (e) {
      console.warn("[vuvudazid] project_set_default_browser_profile failed", e);
      await this.reload();
      return failureText("Failed to change the project's browser profile: ", e);
    }
    const s = stored as Partial<Project> | null;
    if (s && typeof s === "object" && s.id === projectId) {
      const profiles = new Map((Array.isArray(s.agents) ? s.agents : []).map((a) => [a.id, a.browserProfileId ?? null]));
      this.patchProject(projectId, (q) => ({
        ...q,
        defaultBrowserProfileId: s.defaultBrowserProfileId ?? null,
        agents: q.agents.map((a) => (profiles.has(a.id) ? { ...a, browserProfileId: profiles.get(a.id) } : a)),
      }));
    }
    return null;
  }

  // Moves a chat thread to a host record, or back to this PC (no host). The
  // record shows the new place at once and takes the stored answer; a
  // refusal puts the old place back and says why.
  async setTarget(projectId: string, agentId: string, hostId: string | null): Promise<boolean> {
    const f = findAgent(this.snap.doc, agentId);
    if (!f) return false;
    const before = f.agent.hostId ?? null;
    if ((hostId || null) === before) return true;
    this.patchAgent(agentId, { hostId: hostId || null });
    try {
      const stored = await this.deps.invoke("gui_set_target", { projectId, agentId, hostId: hostId || null });
      if (stored && typeof stored === "object" && (stored as Agent).id === agentId) this.patchAgent(agentId, { ...stored, hostId: stored.hostId ?? null });
      return true;
    } catch (e) {
      this.patchAgent(agentId, { hostId: before });
      this.fail("gui_set_target", "Failed to move this thread: ", e);
      return false;
    }
  }

  // Reopens a chat agent as a terminal agent on the same conversation.
  async switchToTerminal(projectId: string, agentId: string): Promise<boolean> {
    try {
      const stored = await this.deps.invoke("gui_switch_to_terminal", { projectId, agentId });
      if (stored && typeof stored === "object" && (stored as Agent).id === agentId) this.patchAgent(agentId, stored);
      else this.patchAgent(agentId, { uiMode: "terminal" });
    } catch (e) {
      this.logFailure("gui_switch_to_terminal", e);
      const kind = findAgent(this.snap.doc, agentId)?.agent.kind ?? "claude";
      this.set({ error: harnessFailureText("Couldn't continue this conversation in the terminal: ", e, kind) });
      return false;
    }
    this.facts((x) => {
      x.gui.delete(agentId);
      x.background.delete(agentId);
    });
    return true;
  }

  // A terminal agent of this PC back in the chat: the ended terminal
  // session says nothing of the chat, so its mark goes. Answers the
  // refusal's text, or null.
  async reopenAsChat(projectId: string, agentId: string): Promise<string | null> {
    let stored: Agent | null | undefined;
    try {
      stored = await this.deps.invoke("gui_reopen_as_gui", { projectId, agentId });
    } catch (e) {
      return errorText(e);
    }
    if (stored && typeof stored === "object" && stored.id === agentId) this.patchAgent(agentId, stored);
    else this.patchAgent(agentId, { uiMode: "gui" });
    this.facts((f) => {
      f.exited.delete(agentId);
      f.probe.delete(agentId);
    });
    return null;
  }

  async setImportant(projectId: string, agentId: string, important: boolean): Promise<void> {
    const p = this.snap.doc.projects.find((x) => x.id === projectId);
    if (!p) return;
    const fields: Partial<Agent> = { important };
    if (important) fields.order = Math.max(0, ...p.agents.map((a) => a.order ?? a.createdAt)) + 1;
    this.patchAgent(agentId, fields);
    try {
      await this.deps.invoke("agent_set_important", { projectId, agentId, important });
    } catch (e) {
      this.failThread("agent_set_important", "Failed to update agent: ", e);
      await this.reload();
    }
  }

  async reorderAgents(projectId: string, ids: string[]): Promise<void> {
    const n = ids.length;
    const pos = new Map(ids.map((id, i) => [id, n - i]));
    const doc = this.snap.doc;
    this.set({
      doc: { ...doc, projects: doc.projects.map((p) => (p.id === projectId ? { ...p, agents: p.agents.map((a) => (pos.has(a.id) ? { ...a, order: pos.get(a.id)! } : a)) } : p)) },
    });
    try {
      await this.deps.invoke("agent_reorder", { projectId, orderedIds: ids.filter((id) => !isPlaceholder(id)) });
    } catch (e) {
      this.fail("agent_reorder", "Failed to reorder agents: ", e);
      await this.reload();
    }
  }

  // Removes an agent the close review let go.
  async removeAgent(projectId: string, agentId: string, promoteFiles: string[] = []): Promise<string | null> {
    const next = activeAfterRemoval(this.snap.doc, this.snap.mru, agentId);
    const wasActive = this.snap.activeAgentId === agentId;
    this.removedAgents.add(agentId);
    const { [agentKey(agentId)]: _gone, ...visited } = this.snap.visited;
    this.set({ doc: this.withPending(this.snap.doc), mru: this.snap.mru.filter((k) => k !== agentKey(agentId)), visited });
    if (wasActive) {
      if (next) this.setActive(next);
      else {
        this.setActive(null);
        this.set({ view: "overview" });
      }
    }
    try {
      await this.deps.invoke("agent_remove", { projectId, agentId, promoteFiles });
    } catch (e) {
      this.removedAgents.delete(agentId);
      await this.reload();
      if (wasActive) this.setActive(agentId);
      const t = errorText(e);
      const known = /^(promotionIncomplete|folderInUse|agentOwnedElsewhere|childReleaseUnconfirmed|cleanupInProgress|cleanupRefused)/.test(t);
      if (!known) this.fail("agent_remove", "Failed to remove agent: ", e);
      return t;
    }
    this.ui.clearDrafts(agentId);
    await this.reload();
    this.removedAgents.delete(agentId);
    return null;
  }

  // A terminal agent's view reports its session's end. On an SSH host the
  // end is often only the connection's: the host is asked whether the
  // session is still there before it counts as ended.
  markExited(agentId: string, code: number | null) {
    // The old session's end, heard just after a restart from here.
    if (this.deps.now() - (this.restartedAt.get(agentId) ?? -Infinity) < RESTART_EXIT_IGNORE_MS) return;
    const found = findAgent(this.snap.doc, agentId);
    if (found?.agent.hostId) {
      if (!this.probes.has(agentId)) this.probeSession(agentId, code);
      return;
    }
    this.endSession(agentId, code);
  }
  private endSession(agentId: string, code: number | null) {
    this.dropProbe(agentId);
    this.facts((f) => {
      f.probe.delete(agentId);
      if (!f.exited.has(agentId)) f.exited.set(agentId, { reaped: false, code });
    });
  }
  private dropProbe(agentId: string) {
    const p = this.probes.get(agentId);
    if (p && p.timer !== null) this.deps.clearTimer(p.timer);
    this.probes.delete(agentId);
  }
  private probeSession(agentId: string, code: number | null) {
    // An agent removed meanwhile is asked about no more.
    if (!findAgent(this.snap.doc, agentId)) return this.dropProbe(agentId);
    const p = this.probes.get(agentId) ?? { attempts: 0, timer: null, code };
    p.timer = null;
    this.probes.set(agentId, p);
    if (p.attempts === 0) this.setProbe(agentId, "reconnecting");
    const settle = (answer: unknown) => {
      if (this.probes.get(agentId) !== p) return;
      p.attempts += 1;
      if (answer === "alive") {
        this.dropProbe(agentId);
        this.facts((f) => {
          f.exited.delete(agentId);
          f.probe.delete(agentId);
        });
        if (this.snap.activeAgentId === agentId)
          this.set({ reconnectCount: { ...this.snap.reconnectCount, [agentId]: (this.snap.reconnectCount[agentId] ?? 0) + 1 } });
      } else if (answer === "gone") this.endSession(agentId, code);
      else {
        this.setProbe(agentId, "unreachable");
        const wait = Math.min(PROBE_RETRY_LONGEST_MS, PROBE_RETRY_FIRST_MS * 2 ** (p.attempts - 1));
        p.timer = this.deps.setTimer(() => this.probeSession(agentId, p.code), wait);
      }
    };
    this.deps.invoke("agent_probe_session", { agentId }).then(settle, (e: unknown) => {
      console.warn("[vuvudazid] agent_probe_session failed", e);
      settle(null);
    });
  }
  // Coming back to the window asks every unreachable host again at once.
  private probeUnreachableNow() {
    for (const [agentId, p] of this.probes) {
      if (p.timer === null) continue;
      this.deps.clearTimer(p.timer);
      this.probeSession(agentId, p.code);
    }
  }
  private setProbe(agentId: string, state: "reconnecting" | "unreachable" | null) {
    if ((this.snap.facts.probe.get(agentId) ?? null) === state) return;
    this.facts((f) => {
      if (state) f.probe.set(agentId, state);
      else f.probe.delete(agentId);
    });
  }
  // The view's "Restart" went through: the mark goes and the count moves,
  // so the pane attaches to the new session.
  clearExit(agentId: string) {
    this.restartedAt.set(agentId, this.deps.now());
    this.dropProbe(agentId);
    this.facts((f) => {
      f.exited.delete(agentId);
      f.probe.delete(agentId);
    });
    this.set({ restartCount: { ...this.snap.restartCount, [agentId]: (this.snap.restartCount[agentId] ?? 0) + 1 } });
  }

  // The page no longer shows this terminal agent's session (its pane was
  // let go): the session and its program stay as they are.
  detach(agentId: string) {
    this.deps.invoke("agent_detach").catch((e) => console.warn("[vuvudazid] agent_detach failed", agentId, e));
  }

  // A lone Escape typed into a terminal agent's session.
  async interruptTerminal(agentId: string): Promise<void> {
    const found = findAgent(this.snap.doc, agentId);
    if (!found || isChat(found.agent) || this.status(found.project.id, found.agent) !== "busy") return;
    const name = sessionName(found.project.id, agentId);
    let stopped: unknown;
    try {
      stopped = await this.deps.invoke("state_interrupt", { sessionName: name });
    } catch (e) {
      console.warn("[vuvudazid] state_interrupt failed", e);
      return;
    }
    const e = this.snap.facts.poll.get(name);
    if (stopped === true && e?.state === "busy") this.facts((f) => f.poll.set(name, { ...e, state: "idle" }));
  }

  async restartAgent(agentId: string): Promise<void> {
    this.restartedAt.set(agentId, this.deps.now());
    this.dropProbe(agentId);
    this.facts((f) => f.exited.delete(agentId));
    try {
      await this.deps.invoke("agent_restart", { agentId });
    } catch (e) {
      this.fail("agent_restart", "Failed to restart Claude: ", e);
      return;
    }
    // Counted once the new session stands, so the pane attaches to it.
    this.set({ restartCount: { ...this.snap.restartCount, [agentId]: (this.snap.restartCount[agentId] ?? 0) + 1 } });
  }

  // Terminal state polling ---------------------------------------------------
  private schedulePoll(ms: number) {
    if (this.pollTimer !== null) this.deps.clearTimer(this.pollTimer);
    this.pollTimer = this.deps.setTimer(() => void this.poll(), ms);
  }

  private async poll(): Promise<void> {
    this.pollTimer = null;
    if (!this.deps.visible()) {
      this.schedulePoll(5000);
      return;
    }
    let entries: PollEntry[] = [];
    try {
      entries = (await this.deps.invoke("state_poll")) ?? [];
    } catch (e) {
      console.warn("[vuvudazid] state_poll failed", e);
      this.schedulePoll(5000);
      return;
    }
    const now = this.deps.now();
    const map = new Map(entries.map((e) => [e.name, e]));
    const changed = map.size !== this.snap.facts.poll.size || entries.some((e) => JSON.stringify(this.snap.facts.poll.get(e.name)) !== JSON.stringify(e));
    let pendingExit = false;
    const newlyExited: string[] = [];
    for (const p of this.snap.doc.projects) {
      for (const a of p.agents) {
        if (isPlaceholder(a.id)) continue;
        const name = sessionName(p.id, a.id);
        if (map.has(name)) {
          this.seenAlive.add(a.id);
          this.missSince.delete(a.id);
          continue;
        }
        if (!this.seenAlive.has(a.id) || this.snap.facts.exited.has(a.id) || isChat(a)) continue;
        const since = this.missSince.get(a.id);
        if (since === undefined) {
          this.missSince.set(a.id, now);
          pendingExit = true;
        } else if (now - since >= 3000) {
          newlyExited.push(a.id);
          this.missSince.delete(a.id);
        } else pendingExit = true;
      }
    }
    if (changed || newlyExited.length)
      this.facts((f) => {
        if (changed) {
          for (const [name, e] of map) if ((e.state === "done" || e.state === "attention") && f.poll.get(name)?.state !== e.state) {
            for (const p of this.snap.doc.projects) for (const a of p.agents) if (sessionName(p.id, a.id) === name && a.id !== f.activeId) f.seen.delete(a.id);
          }
          f.poll = map;
        }
        for (const id of newlyExited) f.exited.set(id, { reaped: false });
      });
    const busy = entries.some((e) => e.state === "busy");
    const active = now - this.lastActivity < 10_000;
    this.schedulePoll(busy || active || pendingExit ? 1000 : 5000);
  }
}
