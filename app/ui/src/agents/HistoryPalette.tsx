// The thread history palette: past sessions from the engines' index;
// an open one is attached, a closed one of a project is reopened as a new
// agent of it.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { agents, errorText } from "../client/commands";
import { refusalText } from "../client/refusals";
import type { AgentsController } from "./controller";
import { type IndexHost, indexingText } from "./rules";

type Row = { sessionId: string; hostId: string | null; hostName: string | null; projectId: string | null; projectName: string | null; displayTitle: string; state: string; openAgentId: string | null; snippet: string | null };
type Answer = { rows: Row[]; hosts: IndexHost[] };

const TYPE_WAIT_MS = 120;
const INDEX_POLL_MS = 1000;

export function HistoryPalette({ controller, projectId, onClose }: { controller: AgentsController; projectId: string | null; onClose: () => void }) {
  const [q, setQ] = useState("");
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sel, setSel] = useState(0);
  const reopening = useSyncExternalStore(
    (f) => controller.subscribe(f),
    () => controller.get().reopening,
  );
  const seq = useRef(0);

  useEffect(() => {
    const n = ++seq.current;
    let poll: ReturnType<typeof setTimeout> | null = null;
    const run = (refresh: boolean) =>
      agents("history_query", { query: q, limit: 50, currentProjectId: projectId ?? undefined, refresh })
        .then((a) => {
          if (n !== seq.current) return;
          setAnswer(a);
          setError(null);
          if (indexingText(a.hosts ?? [])) poll = setTimeout(() => void run(false), INDEX_POLL_MS);
        })
        .catch((e) => {
          if (n !== seq.current) return;
          setAnswer({ rows: [], hosts: [] });
          setError(refusalText(errorText(e)));
        });
    const t = setTimeout(() => void run(q === ""), q === "" ? 0 : TYPE_WAIT_MS);
    return () => {
      clearTimeout(t);
      if (poll) clearTimeout(poll);
    };
  }, [q, projectId]);

  const rows = answer?.rows ?? [];
  const choose = async (r: Row | undefined) => {
    if (!r) return;
    if (r.state === "open" && r.openAgentId) {
      onClose();
      controller.attach(r.openAgentId);
      return;
    }
    if (r.state !== "closed" || !r.projectId) return;
    try {
      if (await controller.reopenThread(r.sessionId, r.hostId, r.projectId)) onClose();
    } catch (e) {
      setError(refusalText(errorText(e)));
    }
  };
  const indexing = indexingText(answer?.hosts ?? []);
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label="Thread history" className="dialog switcher">
        <input
          autoFocus
          aria-label="Search threads"
          value={q}
          onChange={(e) => {
            setQ(e.target.value);
            setSel(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") setSel((s) => Math.min(rows.length - 1, s + 1));
            else if (e.key === "ArrowUp") setSel((s) => Math.max(0, s - 1));
            else if (e.key === "Enter") void choose(rows[sel]);
            else if (e.key === "Escape") onClose();
            else return;
            e.preventDefault();
            e.stopPropagation();
          }}
        />
        {indexing && <p className="muted">{indexing}</p>}
        {error && <p className="error">{error}</p>}
        <ul role="listbox" aria-label="Threads">
          {rows.map((r, i) => (
            <li key={`${r.hostId ?? ""}:${r.sessionId}`} role="option" aria-selected={i === sel} aria-disabled={r.state !== "open" && r.state !== "closed"} onMouseDown={() => void choose(r)} data-state={r.state}>
              {r.displayTitle}
              <span className="muted">{` · ${r.projectName ?? "no project"}${r.hostName ? ` · ${r.hostName}` : ""}${reopening.some((x) => x.sessionId === r.sessionId) ? " · Reopening…" : r.state === "open" ? " · open" : ""}`}</span>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
