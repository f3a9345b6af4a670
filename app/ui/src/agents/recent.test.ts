import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { RecentSwitcher, recentEntries, type RecentView } from "./recent";
import type { Vuvudazid } from "./rules";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const doc: Vuvudazid = {
  projects: [{ id: "p", name: "proj", path: "/", agents: ["a", "b", "c"].map((id) => ({ id, kind: "claude", label: id.toUpperCase(), createdAt: 1 })) }],
};
const mru = ["agent:a", "overview", "agent:gone", "agent:b", "agent:c"];

function make() {
  const views: RecentView[] = [];
  const commits: string[] = [];
  const r = new RecentSwitcher((v) => views.push(v), (t) => commits.push(t));
  return { r, views, commits, entries: () => recentEntries(mru, doc) };
}

test("entries skip what no longer exists", () => {
  expect(recentEntries(mru, doc).map((e) => e.label)).toEqual(["A", "Overview", "B", "C"]);
});

test("an entry names its project, status, harness and when it was visited", () => {
  const now = Date.parse("2027-01-01T12:00:00Z");
  const visited = { "agent:a": now - 5_000, overview: now - 3 * 60_000 };
  const es = recentEntries(["agent:a", "overview", "agent:b"], doc, visited, (_p, a) => (a.id === "a" ? "busy" : "idle"), now);
  expect(es.map(({ label, project, status, harness, visited }) => [label, project, status, harness, visited])).toEqual([
    ["A", "proj", "Working", "Claude Code", "just now"],
    ["Overview", null, "", null, "3 minutes ago"],
    ["B", "proj", "", "Claude Code", null],
  ]);
});

test("pressed and released within 180 ms: the previous target, the list never shown", async () => {
  const { r, views, commits, entries } = make();
  r.press(entries, false, false);
  await vi.advanceTimersByTimeAsync(150);
  r.commit();
  await vi.advanceTimersByTimeAsync(100);
  expect(commits).toEqual(["overview"]);
  expect(views.some((v) => v?.shown)).toBe(false);
});

test("held: the list shows, further presses move (Shift back, wrapping), repeats are ignored", async () => {
  const { r, views, commits, entries } = make();
  r.press(entries, false, false);
  await vi.advanceTimersByTimeAsync(200);
  expect(views.at(-1)?.shown).toBe(true);
  r.press(entries, false, false);
  r.press(entries, false, true);
  expect(views.at(-1)?.selected).toBe(2);
  r.press(entries, true, false);
  r.press(entries, true, false);
  r.press(entries, true, false);
  expect(views.at(-1)?.selected).toBe(3);
  r.commit();
  expect(commits).toEqual(["c"]);
});

test("the first press selects the second entry, forwards or backwards", () => {
  for (const back of [false, true]) {
    const { r, views, entries } = make();
    r.press(entries, back, false);
    expect(views.at(-1)?.selected).toBe(1);
  }
});

test("cancel and too few entries do nothing", () => {
  const { r, commits, entries } = make();
  r.press(entries, false, false);
  r.cancel();
  expect(commits).toEqual([]);
  r.press(() => recentEntries(["agent:a"], doc), false, false);
  expect(r.open).toBe(false);
});
