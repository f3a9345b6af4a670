// The Agents app's set-up gate and the checklist's panel in the agents view.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import type { SetupGate } from "../shell/apps";
import { currentPlatform } from "../shell/platform";
import { clearCelebrate, gateShown, STEP_IDS, type Checklist as ChecklistState } from "./checklist";
import { getChecklist, setChecklist, subscribeChecklist } from "./store";

const Checklist = lazy(() => import("./ThisPcChecklist").then((m) => ({ default: m.ThisPcChecklist })));

export const OPEN_PANEL_EVENT = "vuvudazid:open-this-pc-setup";

export const thisPcGate: SetupGate = {
  subscribe: (fn) => subscribeChecklist(fn),
  blocks: (p) => gateShown(p === "windows", getChecklist()),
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
    // On Windows a step that was done and no longer is opens the panel
    // (the gate itself covers WSL and the engine).
    let prev: ChecklistState = getChecklist();
    const un = subscribeChecklist(() => {
      const next = getChecklist();
      const regressed = STEP_IDS.some((id) => prev.steps[id].status === "done" && next.steps[id].status !== "done" && next.steps[id].status !== "running");
      prev = next;
      if (regressed && currentPlatform() === "windows" && !gateShown(true, next)) setOpen(true);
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
