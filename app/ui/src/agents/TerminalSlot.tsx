// The pane of a terminal agent: the terminal view, loaded as its own chunk
// the first time a terminal agent is shown.
//
// Terminal agents get `agents/TerminalSlot.tsx`, which the terminal view
// replaces. Its header names the agent and its harness ("Claude Code in a
// terminal") and, for an agent of this PC, offers "Back to the chat"
// (`gui_reopen_as_gui`; while the harness still runs there the header says
// to quit it here first). The tmux window a terminal agent
// is built with titles its panes (`tmux_layout_label_args`:
// `pane-border-status top`, each pane's `@quorrin_label`): the two shells
// beside the harness read "Shell 1 - this agent's vuvudazid" and "Shell 2 -
// this agent's vuvudazid"; panes split later carry none, and the split ratio
// is read from the left pane that stands highest. A harness that ends leaves
// a note beside its tmux server's socket (`quorrin-exit-<session>`: its exit
// status, then the pane's last 60 rows), written by the session's own command
// before it kills the session; the exit of the view's attach reads it once on
// the session's host, logs "terminal.harness_exited" with the status and the
// last rows, and sends them with "pty:exit:" (`harnessStatus`, `lastLines`);
// the view shows them in "Session ended" and writes them into the emulator,
// so they stay in the pane.
import { Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { harnessName } from "../chat/harness";
import { agents } from "../client/commands";
import { refusalText } from "../client/refusals";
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

// The harness still runs in this terminal, so the chat cannot take the
// conversation yet.
export const stillRunningHere = (kind: string) => `${harnessName(kind, "full")} is still running in this terminal. Quit it here to continue in the chat.`;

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
  // The way back from the header: a harness still running keeps the agent
  // here (no turn is cut off by a switch), and the header says so while it
  // runs.
  const [backNote, setBackNote] = useState<string | null>(null);
  const back =
    c && !agent.hostId
      ? () => {
          setBackNote(null);
          void c.reopenAsChat(projectId, agent.id).then((t) => {
            // Said here, in the terminal where the harness runs: the way
            // back is to quit it in this very view.
            if (t === null) return;
            c.logFailure("gui_reopen_as_gui", t);
            setBackNote(t === "tuiStillRunning" ? stillRunningHere(agent.kind) : `Failed to reopen as chat: ${refusalText(t)}`);
          });
        }
      : undefined;
  // The controller's mark of an ended session (the reaper's pause with its
  // idle hours, or an end the poll or the view saw); one object per mark, so
  // the view is told again only when it changes.
  const sub = useMemo(() => (c ? c.subscribe.bind(c) : noSubscribe), [c]);
  const mark: ExitMark | undefined = useSyncExternalStore(sub, c ? () => c.get().facts.exited.get(agent.id) : noMark);
  const exit = useMemo(() => terminalExitOf(mark), [mark]);
  // The harness has ended since: what the note said is no longer so.
  useEffect(() => {
    if (exit.exited) setBackNote(null);
  }, [exit.exited]);
  const restarts = useSyncExternalStore(sub, c ? () => c.get().restartCount[agent.id] ?? 0 : noCount);
  // A mosh attach given up by the native side leaves the session closed on
  // its end: the view attaches again, over ssh this time, and says so.
  const [reconnect, setReconnect] = useState(0);
  // Leaving the pane for good (it is no longer kept, or the agent went)
  // leaves the attached terminal; the view has stopped its output by then.
  useEffect(() => () => c?.detach(agent.id), [c, agent.id]);
  return (
    <section className="terminal-slot" aria-label={`Terminal of ${agent.label}`}>
      <header className="terminal-tools">
        <strong className="terminal-title">{agent.label}</strong>
        <span className="muted">{`${harnessName(agent.kind, "full")} in a terminal`}</span>
        {backNote && !exit.exited && (
          <span className="terminal-note" role="alert">
            {backNote}
          </span>
        )}
        {c && !exit.exited && (
          <span className="terminal-actions" role="toolbar" aria-label="Terminal">
            {back && (
              <button type="button" title="Continue this same conversation in the chat" onClick={back}>
                Back to the chat
              </button>
            )}
            {SPLITS.map((s) => (
              <button key={s.direction} type="button" title={s.title} onClick={() => split(c, agent.id, s.direction)}>
                {s.label}
              </button>
            ))}
          </span>
        )}
      </header>
      <div className="terminal-slot-body">
      <Suspense fallback={null}>
        <LazyTerminalView
          agentId={agent.id}
          projectId={projectId}
          active={active}
          isRemote={!!agent.hostId}
          reconnectSignal={reconnect}
          restartSignal={restarts}
          onMoshFallback={() => setReconnect((n) => n + 1)}
          exited={exit.exited}
          pausedIdleHours={exit.pausedIdleHours}
          onExited={c ? (code) => c.markExited(agent.id, code) : undefined}
          onProbe={c ? (state) => c.setProbe(agent.id, state) : undefined}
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
