// The Agents app's set-up gate and the checklist's panel in the agents view.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { agents } from "../client/commands";
import type { Platform } from "../shell/platform";
import type { SetupGate } from "../shell/apps";
import { currentPlatform } from "../shell/platform";
import { clearCelebrate, gateShown, STEP_IDS, type Checklist as ChecklistState } from "./checklist";
import { getChecklist, setChecklist, subscribeChecklist } from "./store";

const Checklist = lazy(() => import("./ThisPcChecklist").then((m) => ({ default: m.ThisPcChecklist })));

export const OPEN_PANEL_EVENT = "vuvudazid:open-this-pc-setup";

// Whether This PC is set up through the checklist: on Windows, and wherever
// the app says its This PC engine runs in a Linux distribution of its own
// (`thisPcDistro` of `gui_capabilities`: the stand-ins' Windows side on a
// Linux machine), asked once.
let distroApp = false;
let asked = false;
const distroListeners = new Set<() => void>();
function askDistroApp(): void {
  if (asked) return;
  asked = true;
  void agents("gui_capabilities").then(
    (v) => {
      if (v?.thisPcDistro !== true) return;
      distroApp = true;
      for (const l of [...distroListeners]) l();
    },
    () => {},
  );
}
export function thisPcSetupApplies(p: Platform): boolean {
  return p === "windows" || distroApp;
}

export const thisPcGate: SetupGate = {
  subscribe: (fn) => {
    distroListeners.add(fn);
    askDistroApp();
    const un = subscribeChecklist(fn);
    return () => {
      distroListeners.delete(fn);
      un();
    };
  },
  blocks: (p) => gateShown(thisPcSetupApplies(p), getChecklist()),
  Screen: () => (
    <Suspense fallback={null}>
      <Checklist where="gate" />
    </Suspense>
  ),
};

// Shown over the agents view when something opens it.
export function ThisPcPanelHost({ projectCount, onAddProject }: { projectCount: number; onAddProject: () => void }) {
  const [open, setOpen] = useState(false);
  // A project added anywhere ends the celebration.
  const seen = useRef(projectCount);
  useEffect(() => {
    if (projectCount > seen.current && getChecklist().celebrate) setChecklist(clearCelebrate(getChecklist()));
    seen.current = projectCount;
  }, [projectCount]);
  useEffect(() => {
    const on = () => setOpen(true);
    window.addEventListener(OPEN_PANEL_EVENT, on);
    // Where This PC is set up through the checklist, a step that was done
    // and no longer is opens the panel (the gate itself covers WSL and the
    // engine).
    let prev: ChecklistState = getChecklist();
    const un = subscribeChecklist(() => {
      const next = getChecklist();
      const regressed = STEP_IDS.some((id) => prev.steps[id].status === "done" && next.steps[id].status !== "done" && next.steps[id].status !== "running");
      prev = next;
      if (regressed && thisPcSetupApplies(currentPlatform()) && !gateShown(true, next)) setOpen(true);
    });
    return () => {
      window.removeEventListener(OPEN_PANEL_EVENT, on);
      un();
    };
  }, []);
  if (!open) return null;
  return (
    <div className="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
      <div role="dialog" aria-modal="true" aria-label="Set up This PC" className="dialog thispc-dialog">
        <Suspense fallback={<p className="muted">Loading…</p>}>
          <Checklist where="panel" projectCount={projectCount} onAddProject={() => {
              setOpen(false);
              onAddProject();
            }} onDismiss={() => setOpen(false)} />
        </Suspense>
      </div>
    </div>
  );
}
