// This PC's readiness as the settings pages show it: ready once its Linux
// engine exists (the same steps the set-up gate waits for), else where its
// set-up stands.
import { type Checklist } from "../../setup/checklist";

export function thisPcReady(c: Checklist): boolean {
  return c.steps.wsl.status === "done" && c.steps.engine.status === "done";
}

export function readinessLine(c: Checklist): { text: string; warn: boolean } {
  if (thisPcReady(c)) return { text: "This PC: ready · threads run in its own Linux engine", warn: false };
  const { wsl, engine } = c.steps;
  if (wsl.rebootRequired) return { text: "This PC: restart Windows to finish setting it up", warn: true };
  const failed = [wsl, engine].find((s) => s.status === "failed");
  if (failed) return { text: `This PC: set-up failed — ${failed.reason ?? "Something went wrong"}`, warn: true };
  if (wsl.status === "running" || engine.status === "running") return { text: "This PC: setting up…", warn: false };
  return { text: "This PC: not set up yet · open the Agents app to set it up", warn: true };
}
