// The overview board's grouping, apart from React.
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
