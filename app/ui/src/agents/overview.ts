// The overview board's grouping, apart from React.
//
// The overview's board (`agents/overview.ts`), the recent switcher
// (`agents/recent.ts`, a press and release within 180 ms switches without
// showing the list) and the quick switcher read the controller's snapshot;
// the sidebar's width and collapsed flag live in local storage. On the board,
// J/K (or Down/Up) move between an agent column's cards and W opens the close
// review of the focused card's agent, as the task cards' W starts an agent.
import { type Agent, type Project, type StatusFacts, statusWord, visibleAgents } from "./rules";

export type Task = { id: string; title: string; details?: string; status?: string; order?: number | null; createdAt?: number; projectId?: string };
export type Scope = "all" | "noProject" | { project: string };
export type Card = { projectId: string; agent: Agent; status: string };

export const taskOrder = (a: Task, b: Task) => (b.order ?? b.createdAt ?? 0) - (a.order ?? a.createdAt ?? 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export function subtitle(scope: Scope, projects: Project[]): string {
  if (scope === "all") return "Tasks and live agents — across every project.";
  if (scope === "noProject") return "Tasks with no project yet — jot now, sort later.";
  const p = projects.find((x) => x.id === scope.project);
  return p ? `Scoped to ${p.name} — just this project's tasks and agents.` : "Tasks and live agents — across every project.";
}

export function board(projects: Project[], pool: Task[], scope: Scope, f: StatusFacts) {
  const inScope = scope === "all" ? projects : scope === "noProject" ? [] : projects.filter((p) => p.id === scope.project);
  const cards: Card[] = inScope.flatMap((p) => visibleAgents(p).map((a) => ({ projectId: p.id, agent: a, status: statusWord(p.id, a, f) })));
  const projTasks = inScope.flatMap((p) => ((p.tasks ?? []) as Task[]).map((t) => ({ ...t, projectId: p.id })));
  const tasks = [...projTasks, ...(scope === "all" || scope === "noProject" ? pool : [])].filter((t) => (t.status ?? "todo") === "todo").sort(taskOrder);
  const awaiting = [...cards.filter((c) => c.status === "attention"), ...cards.filter((c) => c.status === "done")];
  return {
    tasks,
    working: cards.filter((c) => c.status === "busy"),
    awaiting,
    idle: cards.filter((c) => !["busy", "attention", "done"].includes(c.status)),
  };
}

// The sidebar's overview badge: agents needing input, and finished ones
// other than the active agent.
export function attentionCount(projects: Project[], f: StatusFacts): number {
  let n = 0;
  for (const p of projects)
    for (const a of visibleAgents(p)) {
      const s = statusWord(p.id, a, f);
      if (s === "attention" || (s === "done" && a.id !== f.activeId)) n++;
    }
  return n;
}

// Task hand-off ----------------------------------------------------------------

// A task's details as an agent gets them: the "[Image #N]" markers out. A
// marker alone on its line, at the end or before punctuation leaves
// nothing behind; elsewhere a blank.
export function detailsWithoutMarkers(details: string): string {
  const lines = details.split("\n").map((line) => {
    if (/^\s*(\[Image #\d+\]\s*)+$/.test(line)) return null;
    return line
      .replace(/\s*\[Image #\d+\](?=\s*$)/g, "")
      .replace(/\s*\[Image #\d+\](?=[.,;:!?)])/g, "")
      .replace(/\[Image #\d+\]/g, " ")
      .replace(/ {2,}/g, " ");
  });
  return lines.filter((l): l is string => l !== null).join("\n").trim();
}

// The label of an agent started from a task.
export function agentLabelForTask(title: string): string {
  const t = title.trim();
  return t === "" ? "todo" : [...t].slice(0, 60).join("");
}

// What a terminal agent gets pasted: the details without markers, then the
// images' paths quoted for a shell; white space collapsed, trailing
// punctuation off, and ". " after.
export function terminalTaskText(details: string, imagePaths: string[]): string {
  const quote = (p: string) => (/^[A-Za-z0-9_./@%+:,=-]+$/.test(p) ? p : `'${p.replace(/'/g, "'\\''")}'`);
  const text = [detailsWithoutMarkers(details), ...imagePaths.map(quote)].filter((x) => x !== "").join(" ");
  return `${text.replace(/\s+/g, " ").trim().replace(/[\s.,;:!?]+$/, "")}. `;
}

// The orders of a reordered list: the first gets the highest.
export function reorderedIds(ids: string[], from: number, to: number): string[] {
  if (from < 0 || from >= ids.length || to < 0 || to >= ids.length || from === to) return ids;
  const out = ids.slice();
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

// Disk usage of the agents in scope, largest first.
export type UsageRow = { agentId: string; divergedBytes: number; cacheBytes: number; computedAt?: number };
export function usageInScope(rows: UsageRow[], projects: Project[], scope: Scope): { row: UsageRow; agent: Agent; project: Project }[] {
  const inScope = scope === "all" ? projects : scope === "noProject" ? [] : projects.filter((p) => p.id === scope.project);
  const out: { row: UsageRow; agent: Agent; project: Project }[] = [];
  for (const r of rows)
    for (const p of inScope) {
      const a = visibleAgents(p).find((x) => x.id === r.agentId);
      if (a) out.push({ row: r, agent: a, project: p });
    }
  return out.sort((x, y) => y.row.divergedBytes + y.row.cacheBytes - (x.row.divergedBytes + x.row.cacheBytes));
}

export function formatBytes(n: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) (v /= 1024, i++);
  return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}
