// The chat header's pickers as the pane words them: the models and
// efforts a harness offers (Codex's from its live list when there is one),
// the summary line, and where the thread runs.
//
// The chat pane's header moves a thread with "Where this thread runs" (this
// PC and every host record by its label, `chat/pickers.ts`; only the current
// place once the thread has a message or a session) through the controller's
// `setTarget` (optimistic, the old place put back on a refusal), and
// "Continue this same conversation in the terminal" through
// `switchToTerminal`; a pane keyed by the agent's host connects afresh after
// a move. A spawn answered `heldByPeer` keeps sends queued (shown in the
// conversation) behind "Take over" (`gui_take_thread`, then a fresh connect).
// The usage chips ask `gui_quota` (Claude agents on this PC, the bare agent's
// config folder) once the pane is ready, again after 2, 5 and 10 s while
// there is no reading, then every minute (`chat/chips.ts` `quotaDelay`; the
// native side fetches at most every 120 s). An `ExitPlanMode` request is
// "Approve this plan?"; the failure banner's actions follow the code
// (`paneTexts.ts` `failureActions`: "Update the daemon" asks
// `gui_tillerd_update_now` and reconnects). The composer's slash list adds
// `gui_local_commands`, and above it the project mods' statuses
// (`chat/modStatus.ts`: `gui_mod_statuses`, then "agents:mod-status", newest
// `at` per mod).
//
// The chat header's pickers (`chat/pickers.ts`): model and effort from the
// harness descriptor, Codex's merged with `gui_harness_models` when that
// answers; a pick goes through the controller's `setModel` (`gui_set_model`,
// optimistic, the stored record's model and effort applied from its answer).
// "/model" and "/effort" open them; the composer's completions
// (`chat/completion.ts`) list up to 8 slash commands (the pane's own and the
// harness's) and the clone's files for an at sign (`gui_list_files`). Login
// expiry (`chat/loginExpiry.ts`) reads `gui_login_expiry` on open and every
// 30 min. The overview's sync notice (`agents/syncRules.ts`) lists projects
// whose `baseBehindOrigin` is set; a retry of `project_sync_to_origin` sends
// back exactly the `divergedTips` and `colliding` paths the person saw.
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
