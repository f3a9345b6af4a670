// The agents document asked for as the page starts, while the shell and
// the view's own code still load: the view takes this answer at its start
// unless the document changed in between, so it is never staler than a
// load at start. The UI state (which agent is in front) is asked beside it
// on the same terms, so the front pane is known when the sidebar is drawn.
import { agents, type ResultOf } from "../client/commands";
import { subscribe } from "../client/listen";

export type EarlyDoc = {
  doc: Promise<ResultOf<"vuvudazid_load">>;
  changed: () => boolean;
  stop: () => void;
  ui?: { state: Promise<unknown>; changed: () => boolean };
};

let early: EarlyDoc | null = null;

export function askDocEarly(): void {
  if (early) return;
  const doc = agents("vuvudazid_load");
  doc.catch(() => {}); // answered when the view takes it
  const state = agents("ui_state_load");
  state.catch(() => {});
  let changed = false;
  let uiChanged = false;
  const sub = subscribe("agents:vuvudazid-changed", () => void (changed = true));
  const uiSub = subscribe("agents:ui-state-changed", () => void (uiChanged = true));
  early = {
    doc,
    changed: () => changed,
    stop: () => (sub.unlisten(), uiSub.unlisten()),
    ui: { state, changed: () => uiChanged },
  };
}

// Once: later starts load for themselves.
export function takeEarlyDoc(): EarlyDoc | null {
  const e = early;
  early = null;
  return e;
}
