// The Remote hosts page's words: how Tailscale reaches this computer and
// each host, and whether a history answer changed anything.
import { cliAge } from "./cliStatus";

export type TailnetSelf = { state: string; keyExpiresInDays: number | null; keyExpired: boolean };
export type TailnetHost = { kind: string; path?: string | null; lastSeenMs?: number | null };
export type Tailnet = { self: TailnetSelf; hosts: Record<string, TailnetHost>; readAtMs: number };

export const EMPTY_TAILNET: Tailnet = { self: { state: "unknown", keyExpiresInDays: null, keyExpired: false }, hosts: {}, readAtMs: 0 };

export function asTailnet(v: unknown): Tailnet {
  const o = (v ?? {}) as Record<string, unknown>;
  if (typeof o.self !== "object" || o.self === null || typeof o.hosts !== "object" || o.hosts === null) return EMPTY_TAILNET;
  const s = o.self as Record<string, unknown>;
  return {
    self: { state: typeof s.state === "string" ? s.state : "unknown", keyExpiresInDays: typeof s.keyExpiresInDays === "number" ? s.keyExpiresInDays : null, keyExpired: s.keyExpired === true },
    hosts: o.hosts as Record<string, TailnetHost>,
    readAtMs: typeof o.readAtMs === "number" ? o.readAtMs : 0,
  };
}

export function selfLine(s: TailnetSelf): { text: string; warn: boolean } {
  const p = "Tailscale on this computer: ";
  if (s.keyExpired) return { text: `${p}key expired — re-authenticate Tailscale to reach tailnet hosts`, warn: true };
  switch (s.state) {
    case "running": {
      if (s.keyExpiresInDays === null) return { text: `${p}connected`, warn: false };
      const d = s.keyExpiresInDays;
      const when = d <= 0 ? "today" : `in ${d} ${d === 1 ? "day" : "days"}`;
      return { text: `${p}connected · key expires ${when}`, warn: d <= 14 };
    }
    case "stopped":
      return { text: `${p}turned off`, warn: true };
    case "needsLogin":
      return { text: `${p}signed out`, warn: true };
    case "starting":
      return { text: `${p}starting`, warn: false };
    case "notInstalled":
      return { text: `${p}not installed`, warn: false };
    default:
      return { text: `${p}status unavailable`, warn: false };
  }
}

export function hostLine(label: string, h: TailnetHost | undefined, now: number): string {
  let t: string;
  if (!h) t = "tailnet status unavailable";
  else if (h.kind === "online") t = h.path === "direct" ? "online on your tailnet · direct" : h.path === "relay" ? "online on your tailnet · relayed" : "online on your tailnet";
  else if (h.kind === "offline") t = typeof h.lastSeenMs === "number" ? `offline on your tailnet · last seen ${cliAge(h.lastSeenMs, now)}` : "offline on your tailnet";
  else t = "not on your tailnet";
  return `${label} — ${t}`;
}

// The host list is read again when an event names other hosts.
export function hostsDiffer(listed: string[] | null, evented: string[]): boolean {
  if (listed === null || listed.length !== evented.length) return true;
  return evented.some((id) => !listed.includes(id));
}

export type History = Record<string, { historyRetention?: string; historyDaemon?: string }>;
// A new answer replaces the shown one only when it differs.
export function historyChanged(a: History | null, b: History): boolean {
  if (!a) return true;
  const ka = Object.keys(a).sort(), kb = Object.keys(b).sort();
  if (ka.join("\n") !== kb.join("\n")) return true;
  return kb.some((k) => a[k].historyRetention !== b[k].historyRetention || a[k].historyDaemon !== b[k].historyDaemon);
}

export function removeError(e: string): string {
  return e.includes("agents attached") ? "Still in use — close this host's agents first." : `Couldn't remove that host: ${e}`;
}
