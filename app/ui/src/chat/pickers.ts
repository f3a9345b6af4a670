// The chat header's pickers as the pane words them: the models and
// efforts a harness offers (Codex's from its live list when there is one),
// the summary line, and where the thread runs.
import { modelOptions, optionText, type LiveRow } from "./models";
import { defaultEffort, type Descriptor } from "./harness";

export type Choice = { value: string; label: string };

export function modelChoices(d: Descriptor, live: LiveRow[] | null, current: string): Choice[] {
  const opts = modelOptions(d, live).map((o) => ({ value: o.value, label: optionText(o) }));
  // A model the lists do not know (set elsewhere) stays visible.
  if (current && !opts.some((o) => o.value === current)) opts.unshift({ value: current, label: current });
  return opts;
}

// "Default" is the model's own level; the harness's levels follow.
export function effortChoices(d: Descriptor, live: LiveRow[] | null, model: string): Choice[] {
  const o = modelOptions(d, live).find((m) => m.value === model);
  const levels = o ? o.efforts : d.efforts.map((e) => e.value).filter((v) => v !== "default");
  const label = (v: string) => d.efforts.find((e) => e.value === v)?.label ?? v;
  return [{ value: "default", label: "Default" }, ...levels.map((v) => ({ value: v, label: label(v) }))];
}

export function effortHint(d: Descriptor): string {
  return d.effortRelaunch
    ? `How hard the model thinks. Changing it restarts the ${d.label} process — the conversation is resumed, not lost.`
    : "How hard the model thinks. Changing it takes effect on the running conversation immediately.";
}

export const MODEL_HINT = "Which model this agent runs. Changing it takes effect on the running conversation immediately.";

// "Default" resolves to the level the model runs at by itself (the
// engine's table first).
export function summary(d: Descriptor, modelLabel: string, model: string, effort: string, engine: Record<string, string> = {}): string {
  const level = effort === "default" || effort === "" ? defaultEffort(d.kind, model, engine) : effort;
  const shown = level === "default" ? "default" : (d.efforts.find((e) => e.value === level)?.label ?? level);
  return `This agent runs ${modelLabel} at ${shown.toLowerCase()} effort.`;
}

export function whereText(host: string, sentAny: boolean): string {
  return sentAny
    ? `This thread runs on ${host}. Where a thread runs is fixed once it has sent a message.`
    : `This thread runs on ${host}. Changeable until the first message — after that the conversation lives on that machine.`;
}

// Where a thread may run: this PC, then every host record by its label (a
// host without one by its SSH alias), never by its id.
export type TargetHost = { id: string; label?: string; alias?: string; provisioned?: boolean };
export const THIS_PC = "";
export function targetLabel(h: TargetHost): string {
  return h.label?.trim() || h.alias?.trim() || "Unnamed host";
}
export function targetChoices(hosts: readonly TargetHost[]): Choice[] {
  return [{ value: THIS_PC, label: "This PC" }, ...hosts.filter((h) => h.id).map((h) => ({ value: h.id, label: targetLabel(h) }))];
}
export function targetHint(hostId: string | null | undefined, hosts: readonly TargetHost[], sentAny: boolean): string {
  if (!hostId) return whereText("This PC", sentAny);
  const h = hosts.find((x) => x.id === hostId);
  const name = h ? targetLabel(h) : "a remote host";
  const base = whereText(name, sentAny);
  return h && h.provisioned === false ? `${base} ${name} is still setting up — threads can run there once the first-run checklist finishes.` : base;
}

// "/model" and "/effort" open their pickers; the text is not sent.
export function pickerFor(text: string): "model" | "effort" | null {
  const t = text.trim();
  return t === "/model" ? "model" : t === "/effort" ? "effort" : null;
}
