// The Agents app's set-up gate and the checklist's panel in the agents view.
import { lazy, Suspense, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { SetupGate } from "../shell/apps";
import { currentPlatform } from "../shell/platform";
import { clearCelebrate, gateShown, STEP_IDS, type Checklist as ChecklistState, type StepId } from "./checklist";
import { askDistroApp, distroApp, subscribeDistroApp, thisPcSetupApplies } from "./distroApp";
import { getChecklist, setChecklist, subscribeChecklist } from "./store";

export { thisPcSetupApplies } from "./distroApp";

const Checklist = lazy(() => import("./ThisPcChecklist").then((m) => ({ default: m.ThisPcChecklist })));

// Asks to show the checklist as a panel in the agents view (the settings'
// "Set up This PC" and the chat pane's failure banner send it).
export const OPEN_PANEL_EVENT = "agents:open-this-pc-setup";

export const thisPcGate: SetupGate = {
  subscribe: (fn) => {
    askDistroApp();
    const un = [subscribeDistroApp(fn), subscribeChecklist(fn)];
    return () => un.forEach((u) => u());
  },
  blocks: (p) => gateShown(thisPcSetupApplies(p), getChecklist()),
  // Open while the app has not said whether the gate applies and the
  // checklist alone would show it: the first view waits for the answer
  // rather than drawing the agents view and then the gate over it.
  settled: (p) => p === "windows" || distroApp() !== null || !gateShown(true, getChecklist()),
  Screen: () => (
    <Suspense fallback={null}>
      <Checklist where="gate" />
    </Suspense>
  ),
};

// The checklist's steps still to do once the gate has let the agents view
// through (none where This PC is not set up through the checklist).
export function useThisPcStepsLeft(): StepId[] {
  const c = useSyncExternalStore(subscribeChecklist, getChecklist);
  const [, setTick] = useState(0);
  useEffect(() => subscribeDistroApp(() => setTick((n) => n + 1)), []);
  if (!thisPcSetupApplies(currentPlatform())) return [];
  return STEP_IDS.filter((id) => c.steps[id].status !== "done" && c.steps[id].status !== "skipped");
}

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
