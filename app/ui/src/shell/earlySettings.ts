// The shell's settings asked for as the page starts, beside the agents
// document, while React and the shell's code are still evaluated: the shell
// chooses its app from them, so every load waited one round trip for them
// after its first render. An answer already there when the shell first
// renders is drawn in that render. Only this page changes them, and not
// before the shell has taken this answer.
import { shell, type ShellSettings } from "../client/commands";

let early: Promise<ShellSettings> | null = null;
let arrived: ShellSettings | null = null;

export function askSettingsEarly(): void {
  if (early) return;
  const asked = shell.load();
  early = asked;
  asked.then(
    (s) => void (early === asked && (arrived = s)),
    () => {}, // answered when the shell takes it
  );
}

// The answer, if it has come and not been taken.
export function earlySettingsNow(): ShellSettings | null {
  return arrived;
}

// Once: later loads ask for themselves.
export function takeEarlySettings(): Promise<ShellSettings> | null {
  const e = early;
  early = null;
  arrived = null;
  return e;
}
