// Whether This PC is set up through the checklist beyond Windows: the app
// says so (its engine runs in a Linux distribution of its own, the
// stand-ins' Windows side on a Linux machine) in the page it serves (a
// "quorrin-this-pc" meta of one of its two sections), read once as the page
// starts; a page without it is not. The set-up gate is so known before the
// first view is drawn.
import type { Platform } from "../shell/platform";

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
