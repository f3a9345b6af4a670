// Command runs in the chat pane: the runnable blocks of an agent's
// messages, their runs' status from "gui:command:<agent>" (and the list
// when the listener starts), and each finished run acknowledged and sent
// back to the agent once.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { agents, errorText } from "../client/commands";
import { subscribe } from "../client/listen";
import { MarkdownBlock, useMarkdown } from "./markdownLoad";
import {
  ackBackoffMs,
  OTHER_PANE_CLAIM_MS,
  commandAnchor,
  commandResultText,
  looksLikeTemplate,
  runButtonText,
  runViewOf,
  splitCommandBlocks,
  type CommandRunStatus,
} from "./commandRuns";

type Runs = {
  byAnchor: Map<string, CommandRunStatus>;
  errors: Map<string, string>;
  starting: Set<string>;
  run: (anchor: string, script: string, shell: string) => void;
  stop: (anchor: string) => void;
  show: (runId: string) => void;
};
const RunsCtx = createContext<Runs | null>(null);

export function useCommandRuns(opts: {
  projectId: string;
  agentId: string;
  canSend: boolean;
  // `again` when this block's result was told before: the result then
  // needs a send id of its own, or it would pass for the first one.
  sendResult: (text: string, anchor: string, again: boolean) => void;
  showInShell: (runId: string) => void;
}): Runs {
  const { projectId, agentId } = opts;
  const [byAnchor, setByAnchor] = useState<Map<string, CommandRunStatus>>(new Map());
  const [errors, setErrors] = useState<Map<string, string>>(new Map());
  const [starting, setStarting] = useState<Set<string>>(new Set());
  const latest = useRef(opts);
  latest.current = opts;
  // Finished runs whose result is still to be told to the agent, and the
  // runs this pane has claimed (a later event of the same run is not
  // claimed or sent again).
  const unsent = useRef<CommandRunStatus[]>([]);
  const told = useRef(new Set<string>());
  const acked = useRef(new Set<string>());
  const toldAnchors = useRef(new Set<string>());
  // Runs started in this pane (their blocks until the run id is known): it
  // claims those at once; a run started elsewhere is left a moment to the
  // pane whose Run was clicked.
  const ownRuns = useRef(new Set<string>());
  const ownAnchors = useRef(new Set<string>());

  const flush = useCallback(() => {
    if (!latest.current.canSend) return;
    while (unsent.current.length > 0) {
      const s = unsent.current.shift()!;
      const again = toldAnchors.current.has(s.anchor);
      toldAnchors.current.add(s.anchor);
      latest.current.sendResult(commandResultText(s), s.anchor, again);
    }
  }, []);

  useEffect(() => {
    let live = true;
    const timers: number[] = [];
    // Claims waiting on a timer here; a listener torn down gives them back,
    // so the next one (the pane mounted again) makes them.
    const waiting = new Set<string>();
    const later = (s: CommandRunStatus, attempt: number, ms: number) => {
      waiting.add(s.runId);
      timers.push(
        window.setTimeout(() => {
          waiting.delete(s.runId);
          ack(s, attempt);
        }, ms),
      );
    };
    // The acknowledgement is the claim on telling the result: every open
    // pane of the agent hears the same run, and only the one whose
    // acknowledgement took the run off the list sends it. One that finds it
    // gone ("runNotFound") leaves it to the pane that took it.
    const ack = (s: CommandRunStatus, attempt: number) => {
      agents("gui_ack_command", { agentId, runId: s.runId }).then(
        () => {
          // Told even when this listener has just been torn down: the run
          // is off the list now, so no other pane will tell it.
          acked.current.add(s.runId);
          unsent.current.push(s);
          flush();
        },
        (e: unknown) => {
          if (errorText(e) === "runNotFound") return;
          if (!live) {
            told.current.delete(s.runId);
            return;
          }
          console.warn("gui_ack_command failed", e);
          later(s, attempt + 1, ackBackoffMs(attempt));
        },
      );
    };
    const take = (s: CommandRunStatus) => {
      if (!live || !s || typeof s.runId !== "string") return;
      setByAnchor((m) => new Map(m).set(s.anchor, s));
      setStarting((st) => {
        if (!st.has(s.anchor)) return st;
        const n = new Set(st);
        n.delete(s.anchor);
        return n;
      });
      if (s.state !== "finished" || acked.current.has(s.runId) || told.current.has(s.runId)) return;
      // Unacknowledged means no pane has told the agent yet (a run that
      // ended while its pane was closed is told when the list shows it).
      told.current.add(s.runId);
      if (ownRuns.current.has(s.runId) || ownAnchors.current.has(s.anchor)) ack(s, 0);
      else later(s, 0, OTHER_PANE_CLAIM_MS);
    };
    const sub = subscribe<CommandRunStatus>(`gui:command:${agentId}`, take);
    void sub.ready.then(async (ok) => {
      if (!ok || !live) return;
      try {
        const list = await agents("gui_list_commands", { agentId });
        for (const s of list ?? []) take(s);
      } catch (e) {
        console.warn("gui_list_commands failed", e);
      }
    });
    return () => {
      live = false;
      for (const id of timers) window.clearTimeout(id);
      for (const id of waiting) told.current.delete(id);
      sub.unlisten();
    };
  }, [agentId, flush]);

  useEffect(() => {
    if (opts.canSend) flush();
  }, [opts.canSend, flush]);

  const run = useCallback(
    (anchor: string, script: string, shell: string) => {
      setErrors((m) => {
        const n = new Map(m);
        n.delete(anchor);
        return n;
      });
      setStarting((s) => new Set(s).add(anchor));
      ownAnchors.current.add(anchor);
      agents("gui_run_command", { projectId, agentId, script, steps: null, shell, anchor }).then((r) => {
        if (typeof r?.runId === "string") ownRuns.current.add(r.runId);
        ownAnchors.current.delete(anchor);
      }, (e: unknown) => {
        ownAnchors.current.delete(anchor);
        setStarting((s) => {
          const n = new Set(s);
          n.delete(anchor);
          return n;
        });
        setErrors((m) => new Map(m).set(anchor, errorText(e)));
      });
    },
    [projectId, agentId],
  );
  const stop = useCallback(
    (anchor: string) => {
      const s = byAnchor.get(anchor);
      if (s) agents("gui_cancel_command", { agentId, runId: s.runId }).catch((e: unknown) => setErrors((m) => new Map(m).set(anchor, errorText(e))));
    },
    [agentId, byAnchor],
  );
  const show = useCallback((runId: string) => latest.current.showInShell(runId), []);
  return useMemo(() => ({ byAnchor, errors, starting, run, stop, show }), [byAnchor, errors, starting, run, stop, show]);
}

export function CommandRunsProvider({ runs, children }: { runs: Runs; children: React.ReactNode }) {
  return <RunsCtx.Provider value={runs}>{children}</RunsCtx.Provider>;
}

// An agent's Markdown with its shell blocks made runnable.
export function MarkdownWithCommands({ text, messageId, block, streaming = false }: { text: string; messageId: string; block: number; streaming?: boolean }) {
  const runs = useContext(RunsCtx);
  const segs = useMemo(() => splitCommandBlocks(text, (i) => commandAnchor(messageId, block, i)), [text, messageId, block]);
  const md = useMarkdown();
  const html = useMemo(() => segs.map((s) => (s.kind === "text" && md ? md(s.text, streaming) : "")), [segs, md, streaming]);
  if (!md || !runs || segs.every((s) => s.kind === "text")) return <MarkdownBlock text={text} streaming={streaming} />;
  return (
    <>
      {segs.map((s, i) =>
        s.kind === "text" ? (
          <div key={i} className="md" dangerouslySetInnerHTML={{ __html: html[i] }} />
        ) : (
          <CommandBlock key={s.anchor} anchor={s.anchor} script={s.script} shell={s.shell} runs={runs} />
        ),
      )}
    </>
  );
}

function CommandBlock({ anchor, script, shell, runs }: { anchor: string; script: string; shell: string; runs: Runs }) {
  const [armed, setArmed] = useState(false);
  const status = runs.byAnchor.get(anchor);
  const view = runs.starting.has(anchor) ? ({ kind: "starting" } as const) : runViewOf(status);
  const error = runs.errors.get(anchor) ?? (view.kind === "idle" ? view.error : undefined);
  const click = () => {
    if (view.kind === "starting") return;
    if (view.kind === "running") return runs.stop(anchor);
    if (view.kind === "idle" && looksLikeTemplate(script) && !armed) return setArmed(true);
    setArmed(false);
    runs.run(anchor, script, shell);
  };
  const finished = view.kind === "finished" ? view.status : null;
  return (
    <div className="command-block" data-anchor={anchor} data-run-state={status?.state ?? "idle"}>
      <pre>
        <code>{script}</code>
      </pre>
      <div className="command-actions">
        <button
          type="button"
          onClick={click}
          disabled={view.kind === "starting"}
          aria-label={view.kind === "running" ? "Stop command" : view.kind === "idle" && !armed ? "Run command" : undefined}
        >
          {runButtonText(view, armed)}
        </button>
        {armed && view.kind === "idle" && <span className="muted">This looks like a template. Click again to run it as written.</span>}
        {view.kind === "running" && view.needsInput && (
          <button type="button" onClick={() => runs.show(view.runId)}>
            Command needs input — show in shell
          </button>
        )}
        {error && (
          <span className="command-error" role="alert">
            {error}
          </span>
        )}
      </div>
      {finished && (finished.output || finished.note) && (
        <pre className="command-output" aria-label="Command output">
          {finished.output}
          {finished.note ? `\n${finished.note}` : ""}
        </pre>
      )}
    </div>
  );
}
