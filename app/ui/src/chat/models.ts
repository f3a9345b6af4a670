// A harness's model choices: its descriptor's models merged with the rows
// its CLI lists live, and their words.
import type { Descriptor } from "./harness";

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
