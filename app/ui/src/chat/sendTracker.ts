// One tracker of sent turns for the page: it listens to "gui:send-outcome"
// once and tells each send's owner whether the harness took it, refused
// it, or said nothing within the time-out.
//
// One send tracker per page listens to "gui:send-outcome" once; a send is
// "not delivered" on a refusal or after 30 s without an outcome, and a
// recovery after "noChild" re-sends the unanswered turns under their own send
// ids, then every upload still waiting for its receipt under its own upload
// id (the composer keeps each upload's bytes, or a dropped picture's path,
// until its receipt; a superseded try's late failure is ignored, and a second
// receipt for an id attaches nothing more).
import { log } from "../client/log";

export type Outcome = "accepted" | "refused" | "unknown";
type Entry = { content: unknown; state: "pending" | "unknown"; attempt: number; timer: unknown; onOutcome: (o: Outcome) => void };

export const SEND_TIMEOUT_MS = 30_000;
export const MAX_TRACKED = 64;

export type TrackerDeps = {
  listen: (event: string, fn: (p: unknown) => void) => { ready: Promise<boolean>; unlisten: () => void };
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (h: unknown) => void;
};

let seq = 0;
export function newSendId(now = Date.now()): string {
  return `s${now.toString(36)}-${++seq}`;
}
export function commandSendId(anchor: string, now = Date.now()): string {
  return /^[A-Za-z0-9_-]{1,60}$/.test(anchor) ? `cmd-${anchor}` : newSendId(now);
}
let useq = 0;
export function newUploadId(now = Date.now()): string {
  return `u${now.toString(36)}-${++useq}`;
}

export class SendTracker {
  private byAgent = new Map<string, Map<string, Entry>>();
  private accepted = new Map<string, string[]>();
  private ready: Promise<boolean> | null = null;
  private stands = false;

  constructor(private deps: TrackerDeps) {}

  // Resolves once the outcome listener stands.
  listening(): Promise<boolean> {
    if (!this.ready) {
      const sub = this.deps.listen("gui:send-outcome", (p) => this.outcome(p));
      this.ready = sub.ready;
      void sub.ready.then(
        () => (this.stands = true),
        () => {},
      );
    }
    return this.ready;
  }

  // Whether the outcome listener already stands (a send need not wait).
  get listeningNow(): boolean {
    return this.stands;
  }

  begin(agentId: string, sendId: string, content: unknown, onOutcome: (o: Outcome) => void): void {
    let m = this.byAgent.get(agentId);
    if (!m) this.byAgent.set(agentId, (m = new Map()));
    const old = m.get(sendId);
    if (old) this.deps.clearTimer(old.timer);
    const e: Entry = { content, state: "pending", attempt: (old?.attempt ?? 0) + 1, timer: null, onOutcome };
    e.timer = this.deps.setTimer(() => {
      e.state = "unknown";
      e.onOutcome("unknown");
    }, SEND_TIMEOUT_MS);
    m.set(sendId, e);
    while (m.size > MAX_TRACKED) {
      const [oldest, oe] = m.entries().next().value as [string, Entry];
      this.deps.clearTimer(oe.timer);
      m.delete(oldest);
      log.warn("send_refused_evicted", { agent: agentId, send: oldest });
    }
  }

  forget(agentId: string, sendId: string): void {
    const m = this.byAgent.get(agentId);
    const e = m?.get(sendId);
    if (e) this.deps.clearTimer(e.timer);
    m?.delete(sendId);
  }

  // Sends still waiting for an answer, oldest first, for a replay.
  unanswered(agentId: string): { sendId: string; content: unknown }[] {
    return [...(this.byAgent.get(agentId) ?? new Map<string, Entry>()).entries()].map(([sendId, e]) => ({ sendId, content: e.content }));
  }
  holds(agentId: string, sendId: string): boolean {
    return this.byAgent.get(agentId)?.has(sendId) === true;
  }
  wasAccepted(agentId: string, sendId: string): boolean {
    return (this.accepted.get(agentId) ?? []).includes(sendId);
  }

  private outcome(p: unknown) {
    const o = (p ?? {}) as { agentId?: string; messageId?: string; outcome?: string };
    if (!o.agentId || !o.messageId) return;
    const m = this.byAgent.get(o.agentId);
    const e = m?.get(o.messageId);
    if (o.outcome === "accepted") {
      const list = this.accepted.get(o.agentId) ?? [];
      list.push(o.messageId);
      this.accepted.set(o.agentId, list.slice(-MAX_TRACKED));
    }
    if (!e) return;
    this.deps.clearTimer(e.timer);
    m!.delete(o.messageId);
    e.onOutcome(o.outcome === "accepted" ? "accepted" : "refused");
  }
}
