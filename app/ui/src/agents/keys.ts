// The agents view's chords: a capturing listener on the document that acts
// on the bindings of the shell's table.
import { useEffect } from "react";
import { NEW_BROWSER_TAB } from "../browser/dockBus";
import { contextOf, eventChord, match, type Binding } from "../shell/chords";
import { currentPlatform } from "../shell/platform";
import type { AgentsController } from "./controller";
import { findAgent, isChat, isPlaceholder } from "./rules";
import { RecentSwitcher, recentEntries } from "./recent";

// What the addAgent chord asks of the overview's task column.
export const CAPTURE_TASK = "vuvudazid:capture-task";

const SWALLOWED = ["closeAgent", "pickProject", "addAgent", "renameAgent", "restartAgent", "quickSwitcher", "threadHistory"];
// The docks' chords act from any text field of the page but a dialog's.
const DOCK_ACTIONS = ["toggleShellDock", "toggleBrowserDock", "newBrowserTab"];
// The terminal's own editing chords: the terminal acts on them itself.
const TERMINAL_EDITING = ["copy", "paste", "lineStart", "lineEnd", "deleteToLineStart", "wordLeft", "wordRight"];

// Whether a chord the view matched is one it binds: those never reach the
// browser (Ctrl+R would reload the app, Ctrl+W close it), even when they do
// nothing here. Text-field rows only label menu items.
export const viewBinds = (b: Binding) => b.context !== "textField" && !TERMINAL_EDITING.includes(b.action);

// What restartAgent does for the agent on screen: a busy terminal agent is
// asked about first; in the overview, or with no real agent, nothing.
export function restartPlan(c: AgentsController): { ask: boolean; agentId: string } | null {
  const s = c.get();
  if (s.view !== "agent" || !s.activeAgentId || isPlaceholder(s.activeAgentId)) return null;
  const f = findAgent(s.doc, s.activeAgentId);
  if (!f) return null;
  return { ask: !isChat(f.agent) && c.status(f.project.id, f.agent) === "busy", agentId: f.agent.id };
}

export function useViewKeys(c: AgentsController, active: boolean, acts: { closeActive: () => void; quickSwitcher: () => void; history: () => void; askRestart: (agentId: string) => void; recent: RecentSwitcher }) {
  useEffect(() => {
    if (!active) return;
    const platform = currentPlatform();
    const recent = acts.recent;
    const holdKey = "Control";
    const onUp = (e: KeyboardEvent) => {
      if (recent.open && e.key === holdKey) recent.commit();
    };
    const cancel = () => recent.cancel();
    const onVisibility = () => document.hidden && recent.cancel();
    const onKey = (e: KeyboardEvent) => {
      if (recent.open) {
        if (e.key === "Escape") {
          e.preventDefault();
          recent.cancel();
          return;
        }
        if (e.ctrlKey && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
          e.preventDefault();
          recent.move(e.key === "ArrowDown" ? 1 : -1);
          return;
        }
        if (!e.ctrlKey && e.key !== "Control" && e.key !== "Shift" && e.key !== "Meta") recent.commit();
      }
      const ctx = contextOf(e.target);
      const b = match(eventChord(e, platform), ctx === "terminal" ? "terminal" : ctx === "textField" ? "textField" : "global", platform, false);
      if (!b) return;
      const el = e.target instanceof Element ? e.target : null;
      const inDialog = !!el?.closest("[role=dialog]");
      const foreignField = ctx === "textField" && !el?.closest(".composer");
      if (inDialog || (foreignField && !DOCK_ACTIONS.includes(b.action))) {
        if (SWALLOWED.includes(b.action)) {
          e.preventDefault();
          e.stopPropagation();
        }
        return;
      }
      const s = c.get();
      let handled = true;
      switch (b.action) {
        case "overview":
          c.showOverview();
          break;
        case "agentNext":
          c.stepAgent(1);
          break;
        case "agentPrevious":
          c.stepAgent(-1);
          break;
        case "projectNext":
          c.stepProject(1);
          break;
        case "projectPrevious":
          c.stepProject(-1);
          break;
        case "pickProject":
          void c.pickAndAddProject();
          break;
        case "addAgent": {
          // In the overview the chord captures a task for the board's scope.
          if (s.view === "overview") {
            window.dispatchEvent(new CustomEvent(CAPTURE_TASK));
            break;
          }
          const f = s.activeAgentId ? findAgent(s.doc, s.activeAgentId) : null;
          const pid = f?.project.id ?? s.doc.projects[0]?.id;
          if (pid) void c.addAgent(pid);
          break;
        }
        case "quickSwitcher":
          acts.quickSwitcher();
          break;
        case "threadHistory":
          acts.history();
          break;
        case "toggleShellDock": {
          const f = s.view === "agent" && s.activeAgentId ? findAgent(s.doc, s.activeAgentId) : null;
          if (f && f.agent.uiMode === "gui") window.dispatchEvent(new CustomEvent("vuvudazid:toggle-shell-dock"));
          else handled = false;
          break;
        }
        case "toggleBrowserDock": {
          const f = s.view === "agent" && s.activeAgentId ? findAgent(s.doc, s.activeAgentId) : null;
          if (f && f.agent.uiMode === "gui") window.dispatchEvent(new CustomEvent("vuvudazid:toggle-browser-dock"));
          else handled = false;
          break;
        }
        case "newBrowserTab": {
          const f = s.view === "agent" && s.activeAgentId ? findAgent(s.doc, s.activeAgentId) : null;
          if (f && f.agent.uiMode === "gui") window.dispatchEvent(new CustomEvent(NEW_BROWSER_TAB));
          else handled = false;
          break;
        }
        case "recentAgents":
        case "recentAgentsBack":
          recent.press(() => recentEntries(c.get().mru, c.get().doc, c.get().visited, (pid, a) => c.status(pid, a)), b.action === "recentAgentsBack", e.repeat);
          break;
        case "closeAgent":
          if (s.view === "agent") acts.closeActive();
          break;
        case "renameAgent":
          if (s.activeAgentId && !isPlaceholder(s.activeAgentId) && findAgent(s.doc, s.activeAgentId))
            window.dispatchEvent(new CustomEvent("vuvudazid:rename-agent", { detail: s.activeAgentId }));
          break;
        case "restartAgent": {
          const plan = restartPlan(c);
          if (plan?.ask) acts.askRestart(plan.agentId);
          else if (plan) void c.restartAgent(plan.agentId);
          break;
        }
        case "nextActionable":
          c.nextActionable();
          break;
        default:
          handled = false;
      }
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      } else if (viewBinds(b)) e.preventDefault();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("keyup", onUp, true);
    window.addEventListener("blur", cancel);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("keyup", onUp, true);
      window.removeEventListener("blur", cancel);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [c, active, acts]);
}
