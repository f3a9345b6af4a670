// The pane of a terminal agent: the terminal view, loaded as its own chunk
// the first time a terminal agent is shown, under a toolbar that splits the
// agent's tmux window (`split_terminal`). The tmux window a terminal agent
// is built with holds the harness on the left and two shells stacked on the
// right; panes split later start in the current pane's folder. A harness
// that ends leaves its exit status beside its tmux server's socket
// (`quorrin-exit-<session>`), since the pty's own program, the tmux client,
// ends with 0 when its session goes; the exit of the view's attach reads it
// and sends it as the `code` of "pty:exit:", so "Session ended" gives the
// harness's own code.
import { Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { agents } from "../client/commands";
import { LazyTerminalView } from "../terminal";
import type { AgentsController } from "./controller";
import { terminalExitOf, type Agent, type ExitMark } from "./rules";

const noSubscribe = () => () => {};
const noMark = () => undefined;
const noCount = () => 0;

// A new pane in the agent's tmux window, beside the current one or under
// it, in the current pane's folder.
const SPLITS = [
  { direction: "right", label: "Split right", title: "Split this terminal side by side" },
  { direction: "down", label: "Split down", title: "Split this terminal one above the other" },
] as const;
function split(c: AgentsController, agentId: string, direction: "right" | "down") {
  agents("split_terminal", { agentId, direction }).catch((e: unknown) => c.fail("split_terminal", "Failed to split the terminal: ", e));
}

const closeAgent = (agentId: string) => window.dispatchEvent(new CustomEvent("vuvudazid:close-agent", { detail: agentId }));

export function TerminalSlot({ c, agent, projectId, active }: { c?: AgentsController; agent: Agent; projectId: string; active: boolean }) {
  // Only an agent on this PC continues its conversation in the chat surface.
  const reopen =
    c && !agent.hostId
      ? () =>
          void c.reopenAsChat(projectId, agent.id).then((t) => {
            if (t !== null) c.fail("gui_reopen_as_gui", "Failed to reopen as chat: ", t);
          })
      : undefined;
  // The controller's mark of an ended session (the reaper's pause with its
  // idle hours, or an end the poll or the view saw); one object per mark, so
  // the view is told again only when it changes.
  const sub = useMemo(() => (c ? c.subscribe.bind(c) : noSubscribe), [c]);
  const mark: ExitMark | undefined = useSyncExternalStore(sub, c ? () => c.get().facts.exited.get(agent.id) : noMark);
  const exit = useMemo(() => terminalExitOf(mark), [mark]);
  const restarts = useSyncExternalStore(sub, c ? () => c.get().restartCount[agent.id] ?? 0 : noCount);
  // The host said the session is still there after its end was heard.
  const reconnects = useSyncExternalStore(sub, c ? () => c.get().reconnectCount[agent.id] ?? 0 : noCount);
  // A mosh attach given up by the native side leaves the session closed on
  // its end: the view attaches again, over ssh this time, and says so.
  const [fallbacks, setFallbacks] = useState(0);
  // Leaving the pane for good (it is no longer kept, or the agent went)
  // leaves the attached terminal; the view has stopped its output by then.
  useEffect(() => () => c?.detach(agent.id), [c, agent.id]);
  return (
    <section className="terminal-slot" aria-label={`Terminal of ${agent.label}`}>
      {c && !exit.exited && (
        <div className="terminal-tools" role="toolbar" aria-label="Terminal">
          {SPLITS.map((s) => (
            <button key={s.direction} type="button" title={s.title} onClick={() => split(c, agent.id, s.direction)}>
              {s.label}
            </button>
          ))}
        </div>
      )}
      <div className="terminal-slot-body">
      <Suspense fallback={null}>
        <LazyTerminalView
          agentId={agent.id}
          projectId={projectId}
          active={active}
          isRemote={!!agent.hostId}
          reconnectSignal={reconnects + fallbacks}
          restartSignal={restarts}
          onMoshFallback={() => setFallbacks((n) => n + 1)}
          exited={exit.exited}
          pausedIdleHours={exit.pausedIdleHours}
          onExited={c ? (code) => c.markExited(agent.id, code) : undefined}
          onRestart={c ? () => agents("agent_restart", { agentId: agent.id }).then(() => c.clearExit(agent.id)) : undefined}
          onInterrupt={c ? () => void c.interruptTerminal(agent.id) : undefined}
          onClose={() => closeAgent(agent.id)}
          onReopenAsGui={reopen}
        />
      </Suspense>
      </div>
    </section>
  );
}
