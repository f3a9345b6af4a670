// The chat pane's shell dock: the agent's scratch shell (a tmux session on
// the agent's host) in the embedded terminal, beside the conversation, its
// width a fraction of the pane kept in local storage. When the terminal's
// client ends, the dock reattaches to the session if it is still there and
// says so when it is gone; a command run that waits for input is shown in
// it too.
import { Suspense, useCallback, useEffect, useRef, useState } from "react";
import { agents, errorText } from "../client/commands";
import { LazyEmbeddedTerminal } from "../terminal";
import { dockWidth } from "./chips";

const FRACTION_KEY = "quorrin:dockWidthFraction";
const PREWARM_AFTER_MS = 1200;
function readFraction(): number {
  try {
    const v = Number(localStorage.getItem(FRACTION_KEY));
    return v > 0 && v < 1 ? v : 0.34;
  } catch {
    return 0.34;
  }
}

// The shell is started ahead of its first opening, once per pane, a little
// after the pane is shown.
export function useShellPrewarm(projectId: string, agentId: string, active: boolean): void {
  const done = useRef(false);
  useEffect(() => {
    if (!active || done.current) return;
    const id = window.setTimeout(() => {
      done.current = true;
      agents("gui_prewarm_shell", { projectId, agentId }).catch((e: unknown) => console.warn("gui_prewarm_shell failed", e));
    }, PREWARM_AFTER_MS);
    return () => window.clearTimeout(id);
  }, [projectId, agentId, active]);
}

type Opening = { n: number; how: "open" | "reattach" | "show"; runId?: string };
type DockState = "live" | "reconnecting" | "ended";

export function ShellDock({
  projectId,
  agentId,
  paneWidth,
  onClose,
  showRun,
}: {
  projectId: string;
  agentId: string;
  paneWidth: number;
  onClose: () => void;
  // A command run to bring up in the shell; a new `seq` asks again.
  showRun?: { runId: string; seq: number } | null;
}) {
  const [fraction, setFraction] = useState(readFraction);
  const width = dockWidth(fraction, paneWidth);
  const drag = useRef<{ x: number; w: number } | null>(null);
  const [opening, setOpening] = useState<Opening>(() =>
    showRun ? { n: 0, how: "show", runId: showRun.runId } : { n: 0, how: "open" },
  );
  const [state, setState] = useState<DockState>("live");
  const [error, setError] = useState<string | null>(null);
  const shownSeq = useRef(showRun?.seq ?? -1);
  // The session key of the terminal shown, while it is live.
  const session = useRef<string | null>(null);

  useEffect(() => {
    if (!showRun || showRun.seq === shownSeq.current) return;
    shownSeq.current = showRun.seq;
    setError(null);
    setState("live");
    setOpening((o) => ({ n: o.n + 1, how: "show", runId: showRun.runId }));
  }, [showRun]);

  useEffect(() => {
    const move = (e: PointerEvent) => {
      if (!drag.current || paneWidth <= 0) return;
      setFraction(Math.min(0.95, Math.max(0.05, (drag.current.w + drag.current.x - e.clientX) / paneWidth)));
    };
    const up = () => {
      if (!drag.current) return;
      drag.current = null;
      try {
        localStorage.setItem(FRACTION_KEY, String(fraction));
      } catch {
        // kept for this page only
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, [paneWidth, fraction]);

  const open = useCallback(
    async (rows: number, cols: number): Promise<string | null> => {
      try {
        const key =
          opening.how === "show"
            ? await agents("gui_show_command", { projectId, agentId, runId: opening.runId as string, rows, cols })
            : opening.how === "reattach"
              ? await agents("gui_reattach_shell", { projectId, agentId, rows, cols })
              : await agents("gui_open_shell", { projectId, agentId, rows, cols });
        setState("live");
        session.current = key;
        return key;
      } catch (e) {
        const code = errorText(e);
        if (opening.how === "reattach" && (code === "shellEnded" || code === "distroRestarted")) {
          setState("ended");
          return null;
        }
        if (opening.how === "show") {
          // The run is gone or done: the shell itself is still worth showing.
          setError(code === "runFinished" ? "That command has already finished." : `Couldn't show the command: ${code}`);
          setOpening((o) => ({ n: o.n + 1, how: "open" }));
          return null;
        }
        setError(code);
        return null;
      }
    },
    [projectId, agentId, opening],
  );

  const onExit = useCallback(() => {
    session.current = null;
    setState("reconnecting");
    setOpening((o) => ({ n: o.n + 1, how: "reattach" }));
  }, []);

  // An end the page did not hear of (its event socket was down, the window
  // asleep): when the window comes back, the dock asks whether its terminal
  // still runs, and reattaches when it does not.
  useEffect(() => {
    const check = () => {
      const key = session.current;
      if (!key || document.visibilityState === "hidden") return;
      agents("pty_is_alive", { sessionKey: key }).then(
        (alive) => {
          if (alive === false && session.current === key) onExit();
        },
        (e: unknown) => console.warn("pty_is_alive failed", e),
      );
    };
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, [onExit]);

  const restart = () => {
    setError(null);
    setState("live");
    setOpening((o) => ({ n: o.n + 1, how: "open" }));
  };

  return (
    <aside className="shell-dock" aria-label="Shell" style={{ width }} data-shell-state={state}>
      <div className="dock-resize" role="separator" aria-orientation="vertical" aria-label="Resize the shell" onPointerDown={(e) => (drag.current = { x: e.clientX, w: width })} />
      <header>
        <span className="muted">Quorrin scratch shell — this agent's vuvudazid.</span>
        <button type="button" className="icon" aria-label="Close the shell" onClick={onClose}>
          ×
        </button>
      </header>
      {state === "reconnecting" && (
        <p className="muted dock-status" role="status">
          Reconnecting shell…
        </p>
      )}
      {error && (
        <p className="dock-status error" role="alert">
          {error}
        </p>
      )}
      {state === "ended" ? (
        <div className="dock-body" role="status">
          <p>Shell ended.</p>
          <button type="button" onClick={restart}>
            Start a new shell
          </button>
        </div>
      ) : (
        <div className="dock-terminal">
          <Suspense fallback={null}>
            <LazyEmbeddedTerminal
              key={opening.n}
              open={open}
              onExit={onExit}
              ariaLabel="Agent shell terminal"
              openFailureHint="Couldn't open this agent's shell."
              height="100%"
              borderless
              tmuxBacked
            />
          </Suspense>
        </div>
      )}
    </aside>
  );
}
