import { expect, test } from "vitest";
import { attentionCount, board, subtitle } from "./overview";
import type { Project, StatusFacts } from "./rules";

const facts = (gui: Record<string, string>, activeId: string | null = null): StatusFacts => ({
  exited: new Map(), probe: new Map(), unreachableHosts: new Set(), gui: new Map(Object.entries(gui)), background: new Map(), poll: new Map(), seen: new Set(), activeId,
});
const ag = (id: string, createdAt = 1) => ({ id, kind: "claude", label: id, createdAt, uiMode: "gui" });
const projects: Project[] = [
  { id: "p1", name: "one", path: "/1", agents: [ag("busy"), ag("asks"), ag("done", 5), ag("rest")], tasks: [{ id: "t1", title: "a", status: "todo", createdAt: 1 }, { id: "t2", title: "b", status: "inprogress" }] },
  { id: "p2", name: "two", path: "/2", agents: [ag("other")], tasks: [] },
];
const f = facts({ busy: "busy", asks: "attention", done: "done", rest: "idle", other: "busy" }, "done");

test("the board groups agents by what they need; tasks are the scope's todo ones, pool in all", () => {
  const b = board(projects, [{ id: "pool1", title: "pool", status: "todo", createdAt: 9 }], "all", f);
  expect(b.working.map((c) => c.agent.id)).toEqual(["busy", "other"]);
  expect(b.awaiting.map((c) => c.agent.id)).toEqual(["asks", "done"]);
  expect(b.idle.map((c) => c.agent.id)).toEqual(["rest"]);
  expect(b.tasks.map((t) => t.id)).toEqual(["pool1", "t1"]);
  expect(board(projects, [{ id: "pool1", title: "pool" }], { project: "p2" }, f).tasks).toEqual([]);
  expect(board(projects, [{ id: "pool1", title: "pool" }], "noProject", f).working).toEqual([]);
});

test("subtitles and the sidebar's badge", () => {
  expect(subtitle({ project: "p1" }, projects)).toBe("Scoped to one — just this project's tasks and agents.");
  expect(subtitle({ project: "gone" }, projects)).toBe("Tasks and live agents — across every project.");
  expect(subtitle("noProject", projects)).toBe("Tasks with no project yet — jot now, sort later.");
  // attention counts; done counts unless it is the active agent
  expect(attentionCount(projects, f)).toBe(1);
  expect(attentionCount(projects, facts({ asks: "attention", done: "done" }))).toBe(2);
});
