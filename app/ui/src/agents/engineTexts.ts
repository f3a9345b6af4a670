// The engine's update state and status as the page words them: the update
// banner of the agents view and the one-line status the settings reuse.

export type Blocker = { agentId: string; work: string };
export type EngineUpdate =
  | { kind: "current"; commit?: string | null }
  | { kind: "unknown"; reason?: string }
  | { kind: "waiting"; blockers: Blocker[]; canStop: boolean; moved?: number | null; total?: number | null }
  | { kind: "manual"; reason?: string; blockers?: Blocker[] }
  | { kind: "stopping"; remaining: number }
  | { kind: "updated"; commit?: string | null };

const KINDS = ["current", "unknown", "waiting", "manual", "stopping", "updated"];
export function asEngineUpdate(p: unknown): EngineUpdate | null {
  if (typeof p !== "object" || p === null) return null;
  const k = (p as { kind?: unknown }).kind;
  if (typeof k !== "string" || !KINDS.includes(k)) return null;
  const u = p as EngineUpdate & { blockers?: unknown };
  if ((k === "waiting" || k === "manual") && u.blockers !== undefined && !Array.isArray(u.blockers)) return null;
  return u;
}
export const INITIAL_UPDATE: EngineUpdate = { kind: "unknown", reason: "connecting" };

// Names an agent for the banner: "this agent" for the current one, "a
// closed agent" for one that no longer exists, else its label.
export type AgentNamer = (agentId: string) => string;
export function namer(labels: Map<string, string>, currentId: string | null): AgentNamer {
  return (id) => (id === currentId ? "this agent" : labels.get(id) ?? "a closed agent");
}

function uniqueAgents(bs: Blocker[]): string[] {
  return [...new Set(bs.map((b) => b.agentId))];
}

function agentsText(ids: string[], name: AgentNamer): { text: string; tooltip: string | null } {
  const names = ids.map(name);
  if (names.length <= 2) return { text: names.join(" and "), tooltip: null };
  return { text: `${names.length} working agents`, tooltip: names.join(", ") };
}

export type Banner = {
  text: string;
  tooltip: string | null;
  action: string | null;
  // The question asked before the action runs; null runs it at once.
  confirm: string | null;
  tone: "info" | "warn" | "done";
};

export function confirmText(bs: Blocker[]): string | null {
  if (bs.length === 0) return null;
  const ids = uniqueAgents(bs);
  const withWork = ids.filter((id) => bs.some((b) => b.agentId === id && b.work !== "shell"));
  let tail = "";
  if (withWork.length === ids.length) tail = ` ${ids.length === 1 ? "It gets" : "They get"} “continue” after.`;
  else if (withWork.length > 0) tail = ` ${withWork.length} will get “continue” after.`;
  return `Stop ${ids.length} mid-work and update?${tail}`;
}

export function bannerFor(u: EngineUpdate, name: AgentNamer): Banner | null {
  switch (u.kind) {
    case "current":
    case "unknown":
      return null;
    case "waiting": {
      const bs = u.blockers ?? [];
      const ids = uniqueAgents(bs);
      if (ids.length === 0)
        return { text: "Agent daemon update ready", tooltip: null, action: u.canStop ? "Update now" : null, confirm: null, tone: "info" };
      const shells = bs.every((b) => b.work === "shell");
      const who = agentsText(ids, name);
      let text: string;
      let action = "Update now";
      if (shells) {
        text = `${bs.length === 1 ? "Update waiting on a background shell in " : "Update waiting on background shells in "}${who.text}`;
        action = ids.length === 1 ? "Stop it & update" : "Stop them & update";
      } else {
        text = `Update ready — waiting on ${who.text}`;
        if (ids.length >= 3 && u.moved != null && u.total != null) text += ` · ${u.moved} of ${u.total} moved`;
      }
      return { text, tooltip: who.tooltip, action: u.canStop ? action : null, confirm: confirmText(bs), tone: "warn" };
    }
    case "manual": {
      const bs = u.blockers ?? [];
      return { text: "Agent daemon is out of date and can't update on its own", tooltip: null, action: "Update now", confirm: confirmText(bs), tone: "warn" };
    }
    case "stopping":
      return {
        text: u.remaining > 0 ? `Stopping ${u.remaining} and updating…` : "Updating the tillerd…",
        tooltip: null,
        action: null,
        confirm: null,
        tone: "info",
      };
    case "updated":
      return { text: u.commit ? `Agent daemon updated · ${u.commit}` : "Agent daemon updated", tooltip: null, action: null, confirm: null, tone: "done" };
  }
}

// The key under which a dismissed banner stays hidden until it changes.
export function bannerKey(u: EngineUpdate): string {
  if (u.kind === "updated") return `updated:${u.commit ?? ""}`;
  if (u.kind === "waiting" || u.kind === "manual") return `${u.kind}:${(u.blockers ?? []).map((b) => b.agentId).join(",")}`;
  return u.kind;
}

export const SNOOZE_KEY = "vuvudazid.tillerdUpdateSnoozedUntil";
export const SNOOZE_MS = 4 * 3600 * 1000;
export const UPDATED_HIDE_MS = 10_000;

// The one-line engine status of the settings.
export function statusLine(u: EngineUpdate): string {
  switch (u.kind) {
    case "current":
    case "updated":
      return u.commit ? `Up to date · ${u.commit}` : "Up to date";
    case "unknown":
      return "Can't check right now";
    case "waiting": {
      const n = (u.blockers ?? []).length;
      return n === 0 ? "Update ready" : `Update waiting on ${n}${n === 1 ? " working agent" : " working agents"}`;
    }
    case "manual":
      return "Out of date — can't update on its own";
    case "stopping":
      return "Updating…";
  }
}

// The refusal word logged for a failed "Update now".
export function refusalReason(e: string): string {
  return /^[A-Za-z][A-Za-z0-9_]{0,40}$/.test(e) ? e : "other";
}

// The engine's status line of the Runtime settings ("Engine: …").
export type EngineStatus = { state?: unknown; keeper?: unknown; keeperMode?: unknown; keeperStandin?: unknown; fallbackReason?: unknown; build?: unknown; engineIdShort?: unknown };

export function keeperText(s: EngineStatus): string | null {
  switch (s.keeper) {
    case "launchd":
      return "kept by macOS (launchd)";
    case "tmux": {
      const r = s.fallbackReason;
      const why = r === "launchdRefused" ? "background item off" : r === "plistUnwritable" ? "LaunchAgents folder not writable" : r ? "launchd unavailable" : "tmux";
      return `kept by the app (${why})`;
    }
    case "task":
      // Without Windows the task is the PowerShell stand-in's: it keeps the
      // engine while this machine stays up, and nothing starts it at boot.
      if (s.keeperStandin === true) return "kept by the stand-in's scheduled task (while this machine stays up; not started at boot or sign-in)";
      return s.keeperMode === "logon" ? "kept by Windows (starts when you sign in)" : "kept by Windows (starts with the PC)";
    case "app":
      if (s.fallbackReason === "keeperFailed") return "kept by the app (keeper failed)";
      return s.fallbackReason === "keeperOff" ? "kept by the app (keeper off)" : "kept by the app (no keeper yet)";
    case "unsupported":
      return "no keeper on this platform yet";
    default:
      return null;
  }
}

export function engineStatusLine(s: EngineStatus | "checking" | "unknown"): string {
  if (s === "checking") return "Engine: checking…";
  if (s === "unknown" || typeof s.state !== "string") return "Engine: unknown";
  if (s.state === "down") return "Engine: down";
  const parts = [s.state];
  const k = keeperText(s);
  if (k) parts.push(k);
  if (typeof s.build === "number") parts.push(`build ${s.build}`);
  if (typeof s.engineIdShort === "string" && s.engineIdShort !== "") parts.push(`id ${s.engineIdShort}`);
  return `Engine: ${parts.join(" · ")}`;
}

// Reads that may overlap: only the latest one's answer is applied.
export class LatestOnly {
  private n = 0;
  next(): (apply: () => void) => void {
    const mine = ++this.n;
    return (apply) => {
      if (mine === this.n) apply();
    };
  }
  stop(): void {
    this.n++;
  }
}
