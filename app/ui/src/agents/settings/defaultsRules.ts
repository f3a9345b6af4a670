// What a new agent starts with, as the Models & defaults page reads and
// edits it: the stored defaults, the model options of each harness (the
// descriptor's, merged with a live list) and the effort each model shows.
import { CLAUDE, CODEX, MUSE, type Descriptor } from "../../chat/harness";

export type AgentDefaults = {
  harness?: string;
  defaultModels?: Record<string, string>;
  defaultEfforts?: Record<string, string>;
  uiMode?: string;
  autoResumeAtUsageLimit?: boolean;
  model?: string;
  effort?: string;
  museEffort?: string;
  _preserved?: Record<string, string>;
  [k: string]: unknown;
};

// Claude, Muse, Codex: the page's order.
export const DESCRIPTORS: Descriptor[] = [CLAUDE, MUSE, CODEX];

export type ModelOption = { value: string; label: string; sublabel?: string; efforts: string[] };
export type LiveRow = { value: string; label?: string; sublabel?: string; efforts?: string[] };

const levels = (d: Descriptor) => d.efforts.map((e) => e.value).filter((v) => v !== "default");

// The descriptor's models, each taking a live row's label, sublabel and
// non-empty efforts, then the live models the descriptor lacks.
export function modelOptions(d: Descriptor, live: LiveRow[] | null): ModelOption[] {
  const all = levels(d);
  const base = d.models.map((m) => ({ value: m.value, label: m.label, sublabel: m.sublabel, efforts: all }));
  if (!live) return base;
  const byId = new Map(live.map((r) => [r.value, r]));
  const merged = base.map((m) => {
    const r = byId.get(m.value);
    if (!r) return m;
    return { value: m.value, label: r.label ?? m.label, sublabel: r.sublabel ?? m.sublabel, efforts: r.efforts && r.efforts.length > 0 ? r.efforts : m.efforts };
  });
  const known = new Set(d.models.map((m) => m.value));
  for (const r of live) {
    if (known.has(r.value)) continue;
    merged.push({ value: r.value, label: r.label ?? r.value, sublabel: r.sublabel, efforts: r.efforts && r.efforts.length > 0 ? r.efforts : all });
  }
  return merged;
}

export function asLiveRows(v: unknown): LiveRow[] | null {
  const rows = (v as { rows?: unknown } | null)?.rows;
  if (!Array.isArray(rows)) return null;
  return rows.filter((r): r is LiveRow => typeof r === "object" && r !== null && typeof (r as LiveRow).value === "string");
}

export function optionText(o: { label: string; sublabel?: string }): string {
  return o.sublabel ? `${o.label} · ${o.sublabel}` : o.label;
}

// Claude runs each model at its own level unless a level is named.
export const offersDefaultEffort = (d: Descriptor) => d.kind === "claude";

export function currentModel(d: Descriptor, s: AgentDefaults): string {
  return s.defaultModels?.[d.kind] ?? (d.kind === "claude" ? s.model : undefined) ?? d.defaultModel;
}

function ownLevel(d: Descriptor, model: string): string {
  if (d.kind === "muse") return model.startsWith("muse-wonder-") ? "high" : "max";
  return model === "luna" ? "max" : "high";
}

// The effort shown for model M, from the newer map or the older fields.
export function currentEffort(d: Descriptor, s: AgentDefaults, model: string): string {
  let e = s.defaultEfforts?.[model];
  if (e === undefined) {
    const isDefault = currentModel(d, s) === model;
    if (d.kind === "muse") e = isDefault ? (s.museEffort ?? "default") : "default";
    else if (d.kind === "codex") e = model === "sol" ? "high" : model === "luna" ? "max" : "default";
    else e = isDefault ? (s.effort ?? "default") : "default";
  }
  if (d.kind !== "claude" && e === "default") return ownLevel(d, model);
  return e;
}

export function effortLabel(d: Descriptor, v: string): string {
  return d.efforts.find((e) => e.value === v)?.label ?? v;
}

// Field sets shown: Claude always, the others when installed.
export function shownHarnesses(caps: unknown): Descriptor[] {
  const hs = (caps as { harnesses?: unknown } | null)?.harnesses;
  const installed = new Set(Array.isArray(hs) ? hs.filter((h) => h && (h as { installed?: unknown }).installed === true).map((h) => (h as { kind: string }).kind) : []);
  return DESCRIPTORS.filter((d, i) => i === 0 || installed.has(d.kind));
}

export const HARNESS_KINDS = DESCRIPTORS.map((d) => d.kind as string);
export const storedHarness = (s: AgentDefaults) => s.harness ?? "claude";
export const storedSurface = (s: AgentDefaults) => s.uiMode ?? "terminal";
export const autoResume = (s: AgentDefaults) => s.autoResumeAtUsageLimit !== false;

// One field replaced; the whole object is what gets saved.
export function withField(s: AgentDefaults, key: string, value: unknown): AgentDefaults {
  return { ...s, [key]: value };
}
export function withMapEntry(s: AgentDefaults, key: "defaultModels" | "defaultEfforts", k: string, v: string): AgentDefaults {
  return { ...s, [key]: { ...(s[key] ?? {}), [k]: v } };
}
