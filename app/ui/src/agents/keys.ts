// The agents view's chords: a capturing listener on the document that acts
// on the bindings of the shell's table.
import { useEffect } from "react";
import { contextOf, eventChord, match } from "../shell/chords";
import { currentPlatform } from "../shell/platform";
import type { AgentsController } from "./controller";
import { findAgent } from "./rules";

const SWALLOWED = ["closeAgent", "pickProject", "addAgent", "renameAgent", "restartAgent", "quickSwitcher", "threadHistory"];

export function useViewKeys(c: AgentsController, active: boolean, acts: { closeActive: () => void; quickSwitcher: () => void }) {
  useEffect(() => {
    if (!active) return;
    const platform = currentPlatform();
    const onKey = (e: KeyboardEvent) => {
      const ctx = contextOf(e.target);
      const b = match(eventChord(e, platform), ctx === "terminal" ? "terminal" : ctx === "textField" ? "textField" : "global", platform, false);
      if (!b) return;
      const el = e.target instanceof Element ? e.target : null;
      const inDialog = !!el?.closest("[role=dialog]");
      const foreignField = ctx === "textField" && !el?.closest(".composer");
      if (inDialog || foreignField) {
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
          const f = s.activeAgentId ? findAgent(s.doc, s.activeAgentId) : null;
          const pid = f?.project.id ?? s.doc.projects[0]?.id;
          if (pid) void c.addAgent(pid);
          break;
        }
        case "quickSwitcher":
          acts.quickSwitcher();
          break;
        case "closeAgent":
          if (s.view === "agent") acts.closeActive();
          break;
        default:
          handled = false;
      }
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [c, active, acts]);
}
