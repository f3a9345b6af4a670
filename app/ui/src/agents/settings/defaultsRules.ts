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

export { asLiveRows, modelOptions, optionText, type LiveRow, type ModelOption } from "../../chat/models";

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
