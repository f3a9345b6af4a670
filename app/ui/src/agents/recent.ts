// The recent switcher: Ctrl+Tab steps through the most recently visited
// targets; a press and release within 180 ms switches without showing the
// list.
import { harnessName } from "../chat/harness";
import { ageText } from "../shell/update";
import { OVERVIEW, findAgent, statusLabel, type Agent, type Vuvudazid } from "./rules";

export const SHOW_AFTER_MS = 180;
// One target of the list: its label, its project, the status and harness
// of an agent, and when it was last visited.
export type Entry = { key: string; target: string; label: string; project: string | null; status: string; harness: string | null; visited: string | null };

export function recentEntries(
  mru: string[],
  doc: Vuvudazid,
  visited: Record<string, number> = {},
  status: (projectId: string, a: Agent) => string = () => "idle",
  now: number = Date.now(),
): Entry[] {
  const out: Entry[] = [];
  const when = (k: string) => (visited[k] === undefined ? null : ageText(new Date(visited[k]).toISOString(), now));
  for (const k of mru) {
    if (k === OVERVIEW) out.push({ key: k, target: OVERVIEW, label: "Overview", project: null, status: "", harness: null, visited: when(k) });
    else {
      const f = findAgent(doc, k.slice("agent:".length));
      if (f && f.agent.preserved !== true)
        out.push({
          key: k,
          target: f.agent.id,
          label: f.agent.label,
          project: f.project.name,
          status: statusLabel(status(f.project.id, f.agent)),
          harness: harnessName(f.agent.kind, "full"),
          visited: when(k),
        });
    }
  }
  return out;
}

export type RecentView = { entries: Entry[]; selected: number; shown: boolean } | null;

export class RecentSwitcher {
  private view: RecentView = null;
  private timer: unknown = null;
  constructor(
    private onView: (v: RecentView) => void,
    private onCommit: (target: string) => void,
    private timers = { set: (f: () => void, ms: number): unknown => setTimeout(f, ms), clear: (h: unknown) => clearTimeout(h as number) },
  ) {}
  get open(): boolean {
    return this.view !== null;
  }
  press(entries: () => Entry[], back: boolean, repeat: boolean): void {
    if (repeat) return;
    if (!this.view) {
      const es = entries();
      if (es.length < 2) return;
      this.view = { entries: es, selected: 1, shown: false };
      this.timer = this.timers.set(() => {
        if (this.view) this.set({ ...this.view, shown: true });
      }, SHOW_AFTER_MS);
      this.onView(this.view);
      return;
    }
    const n = this.view.entries.length;
    this.set({ ...this.view, selected: (this.view.selected + (back ? n - 1 : 1)) % n });
  }
  move(delta: 1 | -1): void {
    if (!this.view) return;
    const n = this.view.entries.length;
    this.set({ ...this.view, selected: (this.view.selected + n + delta) % n });
  }
  commit(): void {
    const v = this.view;
    this.close();
    if (v && v.selected !== 0) this.onCommit(v.entries[v.selected].target);
  }
  cancel(): void {
    this.close();
  }
  private close() {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.view = null;
    this.onView(null);
  }
  private set(v: RecentView) {
    this.view = v;
    this.onView(v);
  }
}
