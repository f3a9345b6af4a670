// Which message a turn's end jumps back to: the user's message that opened
// the turn; without one marked so, the user's message (or the first of a
// run of them) just before the turn's replies. Never one past the turn
// before, nor one before a reply that precedes the turn's own messages.
import type { Msg } from "./state";

// The opener as far as the loaded messages tell, and whether they tell it
// for sure: a scan that ran into the first loaded message without meeting
// the turn before may find another (or a marked) opener in older history.
export function turnOpenerScan(messages: readonly Msg[], endId: string): { id: string | null; complete: boolean } {
  const end = messages.findIndex((m) => m.id === endId);
  if (end < 0) return { id: null, complete: true };
  let found: string | null = null;
  for (let i = end - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "turnEnd") return { id: found, complete: true };
    if (m.role === "user") {
      if (m.openedTurn) return { id: m.id, complete: true };
      found = m.id;
      continue;
    }
    // A reply before the user's message found belongs to an earlier turn;
    // keep looking only for a marked opener up to the turn before.
    if (m.role === "assistant" && found !== null) {
      for (let k = i - 1; k >= 0; k--) {
        const x = messages[k];
        if (x.role === "turnEnd") return { id: found, complete: true };
        if (x.role === "user" && x.openedTurn) return { id: x.id, complete: true };
      }
      return { id: found, complete: false };
    }
  }
  return { id: found, complete: false };
}

export function turnOpener(messages: readonly Msg[], endId: string): string | null {
  return turnOpenerScan(messages, endId).id;
}
