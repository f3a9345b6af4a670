// The agents document and the UI state (its agent in front) asked for as
// the page starts, while the shell and the view's own code still load: the
// view takes these answers at its start unless a change was announced in
// between, so they are never staler than a load at start. Once both are in,
// the code of the pane in front (a chat's or a terminal's) is asked for, so
// it has come when the view first draws that pane.
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import { loadChatPane } from "../chat/paneLoad";
import { frontPaneKind } from "./frontPane";

export type EarlyAnswer = { answer: Promise<unknown>; changed: () => boolean; stop: () => void };
export type EarlyDoc = EarlyAnswer & { doc: Promise<unknown>; ui: EarlyAnswer };

let early: EarlyDoc | null = null;

function ask(cmd: "vuvudazid_load" | "ui_state_load", changedEvent: string): EarlyAnswer {
  const answer: Promise<unknown> = agents(cmd);
  answer.catch(() => {}); // answered when the view takes it
  let changed = false;
  const sub = subscribe(changedEvent, () => void (changed = true));
  return { answer, changed: () => changed, stop: () => sub.unlisten() };
}

export function askDocEarly(): void {
  if (early) return;
  const d = ask("vuvudazid_load", "agents:vuvudazid-changed");
  const ui = ask("ui_state_load", "agents:ui-state-changed");
  early = { ...d, doc: d.answer, ui };
  Promise.all([d.answer, ui.answer]).then(
    ([doc, state]) => {
      const kind = frontPaneKind(doc, state);
      if (kind === "chat") void loadChatPane().catch(() => {});
      else if (kind === "terminal") void import("../terminal").then((m) => m.preloadTerminalView()).catch(() => {});
    },
    () => {},
  );
}

// Once: later starts load for themselves.
export function takeEarlyDoc(): EarlyDoc | null {
  const e = early;
  early = null;
  return e;
}
