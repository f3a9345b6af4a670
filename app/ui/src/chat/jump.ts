// Which message a turn's end jumps back to: the user's message that opened
// the turn; without one marked so, the user's message (or the first of a
// run of them) just before the turn's replies. Never one past the turn
// before, nor one before a reply that precedes the turn's own messages.
import type { Msg } from "./state";

export function turnOpener(messages: readonly Msg[], endId: string): string | null {
  const end = messages.findIndex((m) => m.id === endId);
  if (end < 0) return null;
  let found: string | null = null;
  for (let i = end - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "turnEnd") break;
    if (m.role === "user") {
      if (m.openedTurn) return m.id;
      found = m.id;
      continue;
    }
    // A reply before the user's message found belongs to an earlier turn;
    // keep looking only for a marked opener up to the turn before.
    if (m.role === "assistant" && found !== null) {
      for (let k = i - 1; k >= 0 && messages[k].role !== "turnEnd"; k--) {
        const x = messages[k];
        if (x.role === "user" && x.openedTurn) return x.id;
      }
      return found;
    }
  }
  return found;
}
