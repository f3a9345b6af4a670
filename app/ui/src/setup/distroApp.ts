// Whether This PC is set up through the checklist beyond Windows: the app
// says so (its engine runs in a Linux distribution of its own, the
// stand-ins' Windows side on a Linux machine) in the page it serves (a
// "quorrin-this-pc" meta of one of its two sections), read once as the page
// starts; a page without it is not. The set-up gate is so known before the
// first view is drawn.
import { agents, firstrunLog } from "../client/commands";
import { currentPlatform, type Platform } from "../shell/platform";
import { finishStep } from "./checklist";
import { getChecklist, setChecklist } from "./store";

let answer: boolean | null = null;
let asked = false;
const listeners = new Set<() => void>();

export function askDistroApp(): void {
  if (asked) return;
  asked = true;
  const said = document.querySelector('meta[name="quorrin-this-pc"]')?.getAttribute("content");
  answer = said === "distro";
  for (const l of [...listeners]) l();
}

// null until the page has read it.
export function distroApp(): boolean | null {
  return answer;
}

export function subscribeDistroApp(fn: () => void): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

// On Windows, and wherever the app says so.
export function thisPcSetupApplies(p: Platform): boolean {
  return p === "windows" || answer === true;
}

// Claude signed in inside This PC's engine, as a read elsewhere found it
// (its provider card, the checklist's own check): the checklist's step reads
// done, wherever the sign-in happened, also while a sign-in of its own was
// left waiting (signed in, the step has nothing left to wait for).
export function noteThisPcClaudeSignedIn(): void {
  if (!thisPcSetupApplies(currentPlatform())) return;
  const c = getChecklist();
  if (c.steps.engine.status !== "done" || c.steps.claude.status === "done") return;
  setChecklist(finishStep(c, "claude", "done", Date.now(), "panel"));
  void firstrunLog({ kind: "step", step: "claude", outcome: "done", durMs: 0 }).catch(() => {});
  agents("harness_cli_sync").catch(() => {});
}
