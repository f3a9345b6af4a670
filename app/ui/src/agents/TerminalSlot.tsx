// The pane of a terminal agent: the terminal view, loaded as its own chunk
// the first time a terminal agent is shown.
import { Suspense } from "react";
import { LazyTerminalView } from "../terminal";
import type { Agent } from "./rules";

const closeAgent = (agentId: string) => window.dispatchEvent(new CustomEvent("vuvudazid:close-agent", { detail: agentId }));

export function TerminalSlot({ agent, projectId, active }: { agent: Agent; projectId: string; active: boolean }) {
  return (
    <section className="terminal-slot" aria-label={`Terminal of ${agent.label}`}>
      <Suspense fallback={null}>
        <LazyTerminalView agentId={agent.id} projectId={projectId} active={active} isRemote={!!agent.hostId} onClose={() => closeAgent(agent.id)} />
      </Suspense>
    </section>
  );
}
