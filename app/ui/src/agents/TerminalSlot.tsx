// The pane of a terminal agent: the terminal view, loaded as its own chunk
// the first time a terminal agent is shown.
import { Suspense } from "react";
import { agents } from "../client/commands";
import { LazyTerminalView } from "../terminal";
import type { AgentsController } from "./controller";
import type { Agent } from "./rules";

const closeAgent = (agentId: string) => window.dispatchEvent(new CustomEvent("vuvudazid:close-agent", { detail: agentId }));

export function TerminalSlot({ c, agent, projectId, active }: { c?: AgentsController; agent: Agent; projectId: string; active: boolean }) {
  // Only an agent on this PC continues its conversation in the chat surface.
  const reopen =
    c && !agent.hostId
      ? () =>
          agents("gui_reopen_as_gui", projectId, agent.id).then(
            () => void c.reload(),
            (e: unknown) => c.fail("gui_reopen_as_gui", "Failed to reopen as chat: ", e),
          )
      : undefined;
  return (
    <section className="terminal-slot" aria-label={`Terminal of ${agent.label}`}>
      <Suspense fallback={null}>
        <LazyTerminalView
          agentId={agent.id}
          projectId={projectId}
          active={active}
          isRemote={!!agent.hostId}
          onClose={() => closeAgent(agent.id)}
          onReopenAsGui={reopen}
        />
      </Suspense>
    </section>
  );
}
