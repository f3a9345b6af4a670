// The agents document asked for as the page starts, while the shell and
// the view's own code still load: the view takes this answer at its start
// unless the document changed in between, so it is never staler than a
// load at start.
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";

export type EarlyDoc = { doc: Promise<unknown>; changed: () => boolean; stop: () => void };

let early: EarlyDoc | null = null;

export function askDocEarly(): void {
  if (early) return;
  const doc = agents("vuvudazid_load");
  doc.catch(() => {}); // answered when the view takes it
  let changed = false;
  const sub = subscribe("agents:vuvudazid-changed", () => void (changed = true));
  early = { doc, changed: () => changed, stop: () => sub.unlisten() };
}

// Once: later starts load for themselves.
export function takeEarlyDoc(): EarlyDoc | null {
  const e = early;
  early = null;
  return e;
}
