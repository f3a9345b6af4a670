// The agents view's rules, apart from React: the document's shapes (their
// records are in client/document), agent order, status words and labels, placeholder and
// rename labels, the fuzzy score, relative navigation and the history
// palette's indexing line.
//
// The rules are plain TypeScript apart from React, each with Vitest tables:
// `agents/rules.ts` (the document's shapes, agent order, status words and
// labels, placeholder and rename labels, the fuzzy score, relative
// navigation), `agents/engineTexts.ts` (the engine update banner and the
// one-line engine status the settings reuse), `agents/compat.ts` (the
// document's compatibility banner, read from `vuvudazid_compat` and
// "agents:vuvudazid-compat"),
// `agents/uiStateStore.ts` (the UI state file's page copy: one pending patch
// written 400 ms after the first change, a failed write folded back and
// retried after 2 s doubling to 60 s, a reload from elsewhere re-applying
// what was sent since it began and what is not sent yet),
// `agents/closeRules.ts` (close assessments, their texts, the re-check before
// every delete, and the files a refused close did not promote),
// `chat/reducer.ts` with `chat/state.ts` (the chat state), `chat/chips.ts`,
// `chat/paneTexts.ts`, `chat/harness.ts` (the page's harness descriptors and
// `HARNESS_NAMES`, the one table of the names a person reads: `short` in the
// chat, its sheets and texts, `full` in the add menu, the sidebar's marks,
// the host wizard and Settings; "Rere Doru" in both forms, "muse" staying the
// id, binary and protocol word; the app's native texts take the descriptor's
// `display_name`).

export type { Agent, HarnessKind, Host, Project, Vuvudazid } from "../client/document";
import type { Agent, HarnessKind, Host, Project, Vuvudazid } from "../client/document";

export const isChat = (a: Agent) => a.uiMode === "gui";
export const sessionName = (projectId: string, agentId: string) => `quorrin-${projectId}-${agentId}`;
export const isPlaceholder = (id: string) => id.startsWith("pending-");

// Important first; then order (or creation time) descending; ties by id.
export function agentOrder(a: Agent, b: Agent): number {
  const ia = a.important === true, ib = b.important === true;
  if (ia !== ib) return ia ? -1 : 1;
  const ka = a.order ?? a.createdAt, kb = b.order ?? b.createdAt;
  if (ka !== kb) return kb - ka;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function visibleAgents(p: Project): Agent[] {
  return p.agents.filter((a) => a.preserved !== true).sort(agentOrder);
}

// "agent N+1", N the highest number among labels "agent N" or "<kind> N".
export function placeholderLabel(p: Project): string {
  let n = 0;
  for (const a of p.agents) {
    const m = /^(agent|claude|codex|muse) (\d+)$/.exec(a.label);
    if (m) n = Math.max(n, Number(m[2]));
  }
  return `agent ${n + 1}`;
}

// Trimmed and cut to 60 code points (trailing blanks removed); null when
// the rename should not happen.
export function renameLabel(next: string, current: string): string | null {
  const cut = Array.from(next.trim()).slice(0, 60).join("").trimEnd();
  return cut === "" || cut === current ? null : cut;
}

// Status words ----------------------------------------------------------

// An ended session: reaped for idleness (with its idle hours when told),
// or ended otherwise (with its exit code when known).
export type ExitMark = { reaped: boolean; code?: number | null; idleHours?: number };

// What the terminal view is told of an agent's ended session.
export function terminalExitOf(mark: ExitMark | undefined): { exited: { code: number | null } | null; pausedIdleHours?: number } {
  if (!mark) return { exited: null };
  const exited = { code: mark.reaped ? null : (mark.code ?? null) };
  return mark.reaped && mark.idleHours !== undefined ? { exited, pausedIdleHours: mark.idleHours } : { exited };
}

export type PollEntry = { name: string; state: string; monitor?: unknown; bgRunning?: boolean };
export type StatusFacts = {
  exited: Map<string, ExitMark>;
  probe: Map<string, "reconnecting" | "unreachable">;
  unreachableHosts: Set<string>;
  gui: Map<string, string>;
  background: Map<string, { running: boolean; awaited: boolean }>;
  poll: Map<string, PollEntry>;
  seen: Set<string>;
  activeId: string | null;
};

export function statusWord(projectId: string, a: Agent, f: StatusFacts): string {
  const exit = f.exited.get(a.id);
  if (exit) return exit.reaped ? "paused" : "exited";
  const remote = !!a.hostId;
  if (remote && !isChat(a)) {
    const p = f.probe.get(a.id);
    if (p) return p;
  }
  if (remote && isChat(a) && f.unreachableHosts.has(a.hostId!)) return "unreachable";
  const doneShown = !f.seen.has(a.id) || f.activeId === a.id;
  if (isChat(a)) {
    const s = f.gui.get(a.id);
    const bg = f.background.get(a.id);
    if (s !== undefined) {
      if (bg?.awaited && (s === "idle" || s === "done")) return "monitoring";
      if (s === "done") return doneShown ? "done" : bg?.running ? "background" : "idle";
      if (s === "idle" && bg?.running) return "background";
      return s;
    }
    return "idle";
  }
  const e = f.poll.get(sessionName(projectId, a.id));
  if (!e) return "idle";
  if (e.state === "busy") return "busy";
  if (e.state === "attention") return "attention";
  if (e.monitor) return "monitoring";
  if (e.state === "done" && doneShown) return "done";
  return e.bgRunning ? "background" : "idle";
}

export const STATUS_LABELS: Record<string, string> = {
  busy: "Working",
  done: "Finished",
  attention: "Needs your input",
  monitoring: "Waiting on background work",
  background: "Idle — a background shell is still running",
  exited: "Session ended",
  paused: "Paused (idle)",
  limited: "Paused — usage limit reached",
  reconnecting: "Reconnecting",
  unreachable: "Can't reach host",
};
export const statusLabel = (word: string) => STATUS_LABELS[word] ?? "";

// Fuzzy score --------------------------------------------------------------

export type Score = { score: number; positions: number[] };

export function fuzzyScore(query: string, label: string): Score | null {
  const q = query.toLowerCase();
  const l = label.toLowerCase();
  if (q === "") return { score: 0, positions: [] };
  const positions: number[] = [];
  let score = 0;
  let qi = 0;
  for (let i = 0; i < l.length && qi < q.length; i++) {
    if (l[i] !== q[qi]) continue;
    const prevCh = i > 0 ? label[i - 1] : "";
    const upperAfterLower = i > 0 && /[A-Z]/.test(label[i]) && /[a-z]/.test(prevCh);
    if (i === 0 || "-_ /.".includes(prevCh) || upperAfterLower) score += 20;
    const last = positions[positions.length - 1];
    if (last === undefined) score -= Math.min(i, 20);
    else if (i === last + 1) score += 10;
    else score -= 2 * (i - last - 1);
    positions.push(i);
    qi++;
  }
  if (qi < q.length) return null;
  if (l === q) score += 1000;
  else if (l.startsWith(q)) score += 100;
  return { score, positions };
}

export type SwitcherRow = { kind: "project" | "agent"; label: string; projectName: string; target: string; score: number; positions: number[] };

export function quickSwitcherRows(doc: Vuvudazid, query: string): SwitcherRow[] {
  const rows: SwitcherRow[] = [];
  for (const p of doc.projects) {
    const as = visibleAgents(p);
    if (as.length === 0) continue;
    rows.push({ kind: "project", label: p.name, projectName: p.name, target: as[0].id, score: 0, positions: [] });
    if (query !== "") for (const a of as) rows.push({ kind: "agent", label: a.label, projectName: p.name, target: a.id, score: 0, positions: [] });
  }
  if (query === "") return rows.sort((a, b) => a.label.localeCompare(b.label));
  const scored: SwitcherRow[] = [];
  for (const r of rows) {
    const s = fuzzyScore(query, r.label);
    if (s) scored.push({ ...r, score: s.score, positions: s.positions });
  }
  return scored.sort(
    (a, b) => b.score - a.score || (a.kind === b.kind ? 0 : a.kind === "project" ? -1 : 1) || a.label.localeCompare(b.label),
  );
}

// Navigation -------------------------------------------------------------

export const OVERVIEW = "overview";
export const agentKey = (id: string) => `agent:${id}`;

export function findAgent(doc: Vuvudazid, id: string): { project: Project; agent: Agent } | null {
  for (const p of doc.projects) for (const a of p.agents) if (a.id === id) return { project: p, agent: a };
  return null;
}

// The MRU list: newest first, at most 5.
export function mruPush(mru: string[], key: string): string[] {
  return [key, ...mru.filter((k) => k !== key)].slice(0, 5);
}

function step<T>(cycle: T[], i: number, delta: number): T {
  const n = cycle.length;
  return cycle[(((i + delta) % n) + n) % n];
}

// The target ("overview" or an agent id) one step from `current`.
export function agentStep(doc: Vuvudazid, current: string | null, delta: 1 | -1): string {
  const cycle = [OVERVIEW, ...doc.projects.flatMap((p) => visibleAgents(p).map((a) => a.id))];
  const i = Math.max(0, cycle.indexOf(current ?? OVERVIEW));
  return step(cycle, i, delta);
}

export function projectStep(doc: Vuvudazid, current: string | null, delta: 1 | -1): string {
  const withAgents = doc.projects.filter((p) => visibleAgents(p).length > 0);
  const cycle = [OVERVIEW, ...withAgents.map((p) => visibleAgents(p)[0].id)];
  let i = 0;
  if (current && current !== OVERVIEW) {
    const pi = withAgents.findIndex((p) => p.agents.some((a) => a.id === current));
    i = pi < 0 ? 0 : pi + 1;
  }
  return step(cycle, i, delta);
}

// Agents waiting on the user (finished or asking), in the order they came to
// wait: those already listed keep their place, new ones follow in sidebar order.
export function actionableOrder(doc: Vuvudazid, prev: readonly string[], f: StatusFacts): string[] {
  const now = new Set<string>();
  for (const p of doc.projects)
    for (const a of visibleAgents(p)) {
      const w = statusWord(p.id, a, f);
      if ((w === "done" || w === "attention") && !f.seen.has(a.id)) now.add(a.id);
    }
  const kept = prev.filter((id) => now.has(id));
  for (const id of kept) now.delete(id);
  return [...kept, ...now];
}

// Where "next actionable" goes: the first waiting agent not on screen and not
// seen; else the next busy agent after the active one, wrapping; else nowhere.
export function nextActionableTarget(doc: Vuvudazid, order: readonly string[], f: StatusFacts, activeId: string | null): string | null {
  const waiting = order.find((id) => id !== activeId && !f.seen.has(id) && findAgent(doc, id));
  if (waiting) return waiting;
  const all = doc.projects.flatMap((p) => visibleAgents(p).map((a) => ({ id: a.id, busy: statusWord(p.id, a, f) === "busy" })));
  const at = all.findIndex((x) => x.id === activeId);
  for (let k = 1; k <= all.length; k++) {
    const x = all[(at + k + all.length) % all.length];
    if (x.busy && x.id !== activeId) return x.id;
  }
  return null;
}

// Where the view goes when `removed` goes: the newest MRU entry still
// standing, else the first agent, else the overview (null agent).
export function activeAfterRemoval(doc: Vuvudazid, mru: string[], removed: string): string | null {
  for (const k of mru) {
    if (k === agentKey(removed)) continue;
    if (k === OVERVIEW) return null;
    const id = k.slice("agent:".length);
    const f = findAgent(doc, id);
    if (f && f.agent.preserved !== true) return id;
  }
  for (const p of doc.projects) {
    const as = visibleAgents(p).filter((a) => a.id !== removed);
    if (as.length) return as[0].id;
  }
  return null;
}

// Moves `id` one place within `ids` (delta −1 up, +1 down); null at an end.
export function moveOne(ids: string[], id: string, delta: -1 | 1): string[] | null {
  const i = ids.indexOf(id);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  const out = ids.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export const SIDEBAR_MIN = 224;
export const SIDEBAR_MAX = 560;
export function clampSidebar(px: number, viewWidth: number): number {
  const max = Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, viewWidth - 360));
  return Math.round(Math.min(max, Math.max(SIDEBAR_MIN, px)));
}

// A host of the history palette's answer, as its indexing line reads it.
export type IndexHost = { state: string; indexedFiles: number; totalFiles: number };

// While any host's index is being built: the share of its files indexed
// over every building host, never 100% while one still builds (its last
// file counted, its index not yet saved); a plain "Indexing…" while a
// host has not counted its files yet, or has counted them all.
export function indexingText(hosts: IndexHost[]): string | null {
  const building = hosts.filter((h) => h.state === "building");
  if (!building.length) return null;
  const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 0);
  if (building.some((h) => count(h.totalFiles) === 0)) return "Indexing…";
  const total = building.reduce((n, h) => n + count(h.totalFiles), 0);
  const done = building.reduce((n, h) => n + Math.min(count(h.indexedFiles), count(h.totalFiles)), 0);
  if (done >= total) return "Indexing…";
  return `Indexing… ${Math.floor((done / total) * 100)}%`;
}
