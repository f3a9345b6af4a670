// Which message a turn's end jumps back to: the user's message that opened
// the turn, else the first of the user's messages since the turn before.
import type { Msg } from "./state";

export function turnOpener(messages: readonly Msg[], endId: string): string | null {
  const end = messages.findIndex((m) => m.id === endId);
  if (end < 0) return null;
  let first: string | null = null;
  for (let i = end - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "turnEnd") break;
    if (m.role !== "user") continue;
    if (m.openedTurn) return m.id;
    first = m.id;
  }
  return first;
}
