// The pane of a terminal agent. The terminal view takes this place.
import type { Agent } from "./rules";

export function TerminalSlot({ agent }: { agent: Agent }) {
  return (
    <section className="terminal-slot" aria-label={`Terminal of ${agent.label}`}>
      <p>The terminal view is not part of this build yet.</p>
    </section>
  );
}
