// The settings overlay's rules, apart from React: which pages exist and
// which one a request selects, how the zoom field commits, and which build
// information the About page accepts.
import { clampZoom } from "./zoom";

export type PageRef = { key: string; label: string; description?: string; sections: string[] };
export type Group = { owner: string; label: string; pages: PageRef[] };
export type AppLike = { id: string; name: string; settingsPages: { id: string; title: string; description?: string; sections?: string[] }[] };
export type PageRequest = { app: string | null; section: string | null; n: number };

export const SHELL_OWNER = "quorrin";

export function shellGroup(): Group {
  return {
    owner: SHELL_OWNER,
    label: "Quorrin",
    pages: [
      { key: `${SHELL_OWNER}/appearance`, label: "Appearance", description: "Theme and interface size on this computer.", sections: [] },
      {
        key: `${SHELL_OWNER}/apps`,
        label: "Apps",
        description: "A disabled app leaves the rail immediately. It keeps running until the next launch — closing it for real needs a restart.",
        sections: [],
      },
      { key: `${SHELL_OWNER}/about`, label: "About", description: "Updates, and the version this window is running.", sections: [] },
    ],
  };
}

// The shell's group, then one per enabled app with pages, in app order.
export function settingsGroups(apps: AppLike[], enabled: Record<string, boolean>): Group[] {
  const out = [shellGroup()];
  for (const a of apps) {
    if (enabled[a.id] !== true || a.settingsPages.length === 0) continue;
    out.push({
      owner: a.id,
      label: a.name,
      pages: a.settingsPages.map((p) => ({ key: `${a.id}/${p.id}`, label: p.title, description: p.description, sections: p.sections ?? [] })),
    });
  }
  return out;
}

export const defaultPage = (groups: Group[]): string => groups[0].pages[0].key;

function pick(groups: Group[], req: PageRequest): string | null {
  const g = groups.find((x) => x.owner === req.app);
  if (!g || g.pages.length === 0) return null;
  const bySection = req.section ? g.pages.find((p) => p.sections.includes(req.section!)) : undefined;
  return (bySection ?? g.pages[0]).key;
}

// The page on opening: the request's, else the default.
export function openingPage(groups: Group[], req: PageRequest | null): string {
  return (req && pick(groups, req)) ?? defaultPage(groups);
}

// A later request (a sequence number not seen before) looks among the app
// groups only; without a match the current page stays.
export function laterRequestPage(groups: Group[], req: PageRequest, current: string): string {
  return pick(groups.slice(1), req) ?? current;
}

// A page that no longer exists (its app was switched off) gives the default.
export function livePage(groups: Group[], current: string): string {
  return groups.some((g) => g.pages.some((p) => p.key === current)) ? current : defaultPage(groups);
}

// The zoom field on leaving it or Enter: letters put the current value
// back; a number is clamped and rounded by the zoom service.
export function commitZoom(field: string, current: number): { zoom: number; field: string } {
  const t = field.trim();
  const n = t === "" ? NaN : Number(t);
  if (!Number.isFinite(n)) return { zoom: current, field: String(Math.round(current * 100)) };
  const z = clampZoom(n / 100);
  return { zoom: z, field: String(Math.round(z * 100)) };
}

export type BuildInfo = { version: string; channel: string; commit: string; isLocalBuild: boolean; otherChannel: { name: string; downloadUrl: string } | null };

export function asBuildInfo(v: unknown): BuildInfo | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.version !== "string" || typeof o.channel !== "string" || typeof o.commit !== "string" || typeof o.isLocalBuild !== "boolean") return null;
  const oc = o.otherChannel;
  let other: BuildInfo["otherChannel"] = null;
  if (oc !== null && oc !== undefined) {
    if (typeof oc !== "object") return null;
    const c = oc as Record<string, unknown>;
    if (typeof c.name !== "string" || typeof c.downloadUrl !== "string") return null;
    other = { name: c.name, downloadUrl: c.downloadUrl };
  } else if (oc === undefined) return null;
  return { version: o.version, channel: o.channel, commit: o.commit, isLocalBuild: o.isLocalBuild, otherChannel: other };
}

const CHANNELS: Record<string, string> = { stable: "Stable", nightly: "Daruziz", dev: "Dev", devpeer: "Dev peer" };
export function channelText(b: BuildInfo): string {
  return (CHANNELS[b.channel] ?? b.channel) + (b.isLocalBuild ? " (local build)" : "");
}

// A date text shown in local time; one that does not parse as it came.
function localWhen(s: string, dateOnly: boolean): string {
  const t = Date.parse(s);
  if (!Number.isFinite(t)) return s;
  const d = new Date(t);
  return dateOnly ? d.toLocaleDateString() : d.toLocaleString();
}

// The "Last nightly job" row, or null when the answer is not valid.
export function releaseJobText(v: unknown): string | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.status !== "string" || typeof o.version !== "string" || typeof o.finishedAt !== "string") return null;
  const optText = (x: unknown) => x === undefined || x === null || typeof x === "string";
  if (!optText(o.step) || !optText(o.tokenExpiresOn)) return null;
  if (o.tokenWarning !== undefined && typeof o.tokenWarning !== "boolean") return null;
  let t = `${o.status} · ${localWhen(o.finishedAt, false)} · ${o.version}`;
  if (o.status === "failed" && typeof o.step === "string") t += ` · ${o.step}`;
  if (o.tokenWarning === true) t += typeof o.tokenExpiresOn === "string" ? ` · Upload token expires ${localWhen(o.tokenExpiresOn, true)}` : " · Upload token expiring";
  return t;
}
