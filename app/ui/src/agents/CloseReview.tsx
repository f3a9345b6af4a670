// The close review: what closing an agent or a project would lose, checked
// again just before every delete so work made meanwhile is never lost.
import { useEffect, useRef, useState } from "react";
import { agents, errorText } from "../client/commands";
import { refusalText, splitRefusal } from "../client/refusals";
import type { AgentsController } from "./controller";
import type { Agent, Project } from "./rules";
import {
  type Assessment,
  RECHECK_CHANGED,
  RECHECK_WORSE,
  PROMOTION_INCOMPLETE_BODY,
  dialogText,
  localFiles,
  lossyReason,
  mayDelete,
  promotionFailures,
  recheck,
  typedOk,
} from "./closeRules";

const cache = new Map<string, Assessment>();

type Notice = { tone: "warn" | "info"; text: string } | null;

export function AgentCloseDialog({
  controller,
  projectId,
  agent,
  onMark,
  onClose,
}: {
  controller: AgentsController;
  projectId: string;
  agent: Agent;
  onMark: (m: "checking" | "deleting" | "ready" | null) => void;
  onClose: () => void;
}) {
  const [seen, setSeen] = useState<Assessment | null>(() => cache.get(agent.id) ?? null);
  const [notice, setNotice] = useState<Notice>(null);
  const [error, setError] = useState<string | null>(null);
  const [rechecking, setRechecking] = useState(true);
  const [typed, setTyped] = useState("");
  const [unchecked, setUnchecked] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [holders, setHolders] = useState<{ pid: number; start: unknown; command?: string; leftover?: boolean }[] | null>(null);
  const [ignored, setIgnored] = useState<string[]>([]);
  // A close refused because files were not promoted, and how to try it again.
  const [unpromoted, setUnpromoted] = useState<{ failed: { file: string; reason: string }[]; promote: boolean } | null>(null);
  const open = useRef(true);
  const seenRef = useRef(seen);
  seenRef.current = seen;

  const assess = (): Promise<Assessment> => agents("agent_close_assessment", { projectId, agentId: agent.id });
  // Between checks, a review of an agent not in front waits for the user.
  const idle = () => {
    const s = controller.get();
    onMark(open.current && !(s.view === "agent" && s.activeAgentId === agent.id) ? "ready" : null);
  };

  useEffect(() => {
    open.current = true;
    onMark("checking");
    assess()
      .then((a) => {
        if (!open.current) return;
        cache.set(agent.id, a);
        const before = seenRef.current;
        if (before) {
          const r = recheck(before, a);
          if (r === "worse") setNotice({ tone: "warn", text: RECHECK_WORSE });
          else if (r === "changed") setNotice({ tone: "info", text: RECHECK_CHANGED });
        }
        setSeen(a);
      })
      .catch((e) => {
        if (!open.current) return;
        if (seenRef.current) setNotice({ tone: "info", text: "Couldn't re-check — showing the last known result." });
        else setError("Failed to assess agent close: " + errorText(e));
      })
      .finally(() => {
        if (open.current) setRechecking(false);
        idle();
      });
    return () => {
      open.current = false;
    };
    // once per dialog
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const close = () => {
    open.current = false;
    onMark(null);
    onClose();
  };

  // A skip pattern changes what promotion takes: the assessment is taken again.
  const skip = async (pattern: string, on: boolean) => {
    setBusy(true);
    const ok = await controller.setSkipPattern(projectId, pattern, on);
    if (ok) setIgnored((l) => (on ? [...l.filter((g) => g !== pattern), pattern] : l.filter((g) => g !== pattern)));
    cache.delete(agent.id);
    try {
      const a = await assess();
      if (!open.current) return;
      cache.set(agent.id, a);
      setSeen(a);
    } catch {
      if (open.current) setNotice({ tone: "info", text: "Couldn't re-check — showing the last known result." });
    } finally {
      if (open.current) setBusy(false);
    }
  };

  // Every confirmation assesses again; anything new stops the delete.
  const confirm = async (promote: boolean) => {
    if (!seen) return;
    setBusy(true);
    onMark("deleting");
    let fresh: Assessment;
    try {
      fresh = await assess();
    } catch {
      idle();
      setBusy(false);
      const t = `Couldn't verify ${agent.label} before deleting — nothing was deleted. Try again.`;
      if (open.current) setNotice({ tone: "warn", text: t });
      else controller.fail("agent_close_assessment", "", t);
      return;
    }
    cache.set(agent.id, fresh);
    if (!mayDelete(seen, fresh)) {
      idle();
      setBusy(false);
      if (!open.current) {
        controller.fail("agent_close_assessment", "", `Didn't delete ${agent.label} — its work changed. Close it again to review.`);
        return;
      }
      setNotice({ tone: recheck(seen, fresh) === "worse" ? "warn" : "info", text: recheck(seen, fresh) === "worse" ? RECHECK_WORSE : RECHECK_CHANGED });
      setSeen(fresh);
      setTyped("");
      return;
    }
    const files = promote ? localFiles(fresh).filter((f) => !f.collision && !unchecked.has(f.file)).map((f) => f.file) : [];
    const refusal = await controller.removeAgent(projectId, agent.id, files);
    idle();
    setBusy(false);
    cache.delete(agent.id);
    if (refusal === null) {
      close();
      return;
    }
    const failed = promotionFailures(refusal);
    if (failed) {
      setUnpromoted({ failed, promote });
      return;
    }
    const { code } = splitRefusal(refusal);
    if (code === "folderInUse") {
      try {
        const hs = await agents("agent_folder_holders", { projectId, agentId: agent.id });
        if (hs.length) {
          setHolders(hs);
          return;
        }
      } catch {
        // shown as the refusal below
      }
    }
    setError(refusalText(refusal));
  };

  const stopHolders = async () => {
    if (!holders) return;
    setBusy(true);
    try {
      await agents("agent_stop_folder_holders", { projectId, agentId: agent.id, holders: holders.map((h) => ({ pid: h.pid, start: h.start })) });
    } catch (e) {
      setBusy(false);
      setError(refusalText(errorText(e)));
      return;
    }
    setHolders(null);
    await confirm(true);
  };

  if (unpromoted)
    return (
      <Dialog title="Some files weren't promoted" onCancel={close}>
        <p>{PROMOTION_INCOMPLETE_BODY}</p>
        <fieldset className="promote">
          <legend>Not promoted</legend>
          <ul>
            {unpromoted.failed.map((f) => (
              <li key={f.file}>{`${f.file} — ${f.reason}`}</li>
            ))}
          </ul>
        </fieldset>
        <div className="dialog-actions">
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              const u = unpromoted;
              setUnpromoted(null);
              void confirm(u.promote);
            }}
          >
            Retry
          </button>
        </div>
      </Dialog>
    );

  if (holders)
    return (
      <Dialog title="Still running in this agent's folder" onCancel={close}>
        <p>{`Nothing was deleted. ${holders.length === 1 ? "This process is" : "These processes are"} running inside the agent's clone, so it can't be removed yet.`}</p>
        <ul>
          {holders.map((h) => (
            <li key={h.pid}>
              {h.command || "(unknown command)"}
              {h.leftover ? " (left over)" : ""}
            </li>
          ))}
        </ul>
        <div className="dialog-actions">
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="button" className="danger" disabled={busy} onClick={() => void stopHolders()}>
            {holders.length === 1 ? "Stop it and close" : "Stop them and close"}
          </button>
        </div>
      </Dialog>
    );

  if (!seen)
    return (
      <Dialog title="Close agent?" onCancel={close}>
        {error ? <p className="error">{error}</p> : <p>{`Checking whether ${agent.label} is safe to close…`}</p>}
        <div className="dialog-actions">
          <button type="button" onClick={close}>
            Cancel
          </button>
        </div>
      </Dialog>
    );

  const t = dialogText(seen);
  const files = localFiles(seen);
  const safe = files.filter((f) => !f.collision);
  const clash = files.filter((f) => f.collision);
  const needTyped = t.typed && !typedOk(typed);
  const primary = files.length ? "Promote & close" : t.buttons[t.buttons.length - 1];
  return (
    <Dialog title={t.title} onCancel={close}>
      {t.body && <p>{t.body}</p>}
      {rechecking && <p className="muted">Re-checking…</p>}
      {notice && <p className={notice.tone === "warn" ? "notice-warn" : "notice-info"} role="status">{notice.text}</p>}
      {error && <p className="error" role="alert">{error}</p>}
      {files.length > 0 && (
        <fieldset className="promote">
          <legend>Local files to promote</legend>
          {safe.length > 0 && <p>{`Safe to promote (${safe.length}) — unchecked files are discarded`}</p>}
          {safe.map((f) => (
            <label key={f.file}>
              <input
                type="checkbox"
                checked={!unchecked.has(f.file)}
                onChange={(e) =>
                  setUnchecked((s) => {
                    const n = new Set(s);
                    if (e.target.checked) n.delete(f.file);
                    else n.add(f.file);
                    return n;
                  })
                }
              />
              {f.file}
              <button type="button" className="link" disabled={busy} onClick={() => void skip(f.file, true)} aria-label={`Ignore ${f.file}`}>
                Ignore
              </button>
            </label>
          ))}
          {clash.length > 0 && <p>{`Needs reconciliation (${clash.length}) — changed in both this agent and your project`}</p>}
          {clash.map((f) => (
            <div key={f.file}>
              {f.file}
              <button type="button" className="link" disabled={busy} onClick={() => void skip(f.file, true)} aria-label={`Ignore ${f.file}`}>
                Ignore
              </button>
            </div>
          ))}
          {clash.length > 0 && (
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                close();
                void controller.reconcileWithAgent(projectId, agent.id, clash.map((f) => f.file));
              }}
            >
              Reconcile with agent
            </button>
          )}
        </fieldset>
      )}
      {ignored.length > 0 && (
        <fieldset className="promote">
          <legend>Ignored in this session</legend>
          {ignored.map((g) => (
            <div key={g}>
              {g}
              <button type="button" className="link" disabled={busy} onClick={() => void skip(g, false)} aria-label={`Stop ignoring ${g}`}>
                Remove
              </button>
            </div>
          ))}
        </fieldset>
      )}
      {t.typed && (
        <label className="typed">
          Type delete_forever to confirm
          <input value={typed} onChange={(e) => setTyped(e.target.value)} aria-label="Type delete_forever to confirm" />
        </label>
      )}
      <div className="dialog-actions">
        <button type="button" onClick={close}>
          Cancel
        </button>
        {t.buttons.includes("Go to agent") && (
          <button
            type="button"
            onClick={() => {
              close();
              controller.attach(agent.id);
            }}
          >
            Go to agent
          </button>
        )}
        {files.length > 0 && (
          <button type="button" disabled={busy || needTyped} onClick={() => void confirm(false)}>
            Discard all & close
          </button>
        )}
        <button type="button" className={t.typed ? "danger" : "primary"} disabled={busy || needTyped} onClick={() => void confirm(true)}>
          {primary}
        </button>
      </div>
    </Dialog>
  );
}

type ProjectEntry = { agentId: string; label: string; assessment: Assessment; couldNotVerify?: boolean };

export function ProjectCloseDialog({ controller, project, onClose }: { controller: AgentsController; project: Project; onClose: () => void }) {
  const [entries, setEntries] = useState<ProjectEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const assess = (): Promise<ProjectEntry[]> => agents("project_close_assessment", { projectId: project.id });
  useEffect(() => {
    assess()
      .then(setEntries)
      .catch((e) => setError("Failed to assess project close: " + errorText(e)));
    // once per dialog
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const lossy = (es: ProjectEntry[]) => es.filter((e) => lossyReason(e.assessment, e.couldNotVerify) !== null);
  const remove = async () => {
    if (!entries) return;
    setBusy(true);
    let fresh: ProjectEntry[];
    try {
      fresh = await assess();
    } catch {
      setBusy(false);
      setError("Couldn't verify the close — try again.");
      return;
    }
    const before = new Set(lossy(entries).map((e) => e.agentId));
    const now = lossy(fresh);
    if (now.some((e) => !before.has(e.agentId))) {
      setEntries(fresh);
      setTyped("");
      setBusy(false);
      setNotice({ tone: "warn", text: "Re-checked — an agent now has unsaved work that closing will delete." });
      return;
    }
    onClose();
    await controller.removeProject(project.id, now.length);
  };
  if (!entries)
    return (
      <Dialog title="Remove project?" onCancel={onClose}>
        <p className={error ? "error" : undefined}>{error ?? "Checking for unmerged work before closing."}</p>
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
        </div>
      </Dialog>
    );
  const l = lossy(entries);
  const n = entries.length;
  return (
    <Dialog title={l.length ? "Delete unsaved work?" : "Remove project?"} onCancel={onClose}>
      {l.length === 0 ? (
        <p>{`Closing removes all ${n} agents. Nothing will be permanently lost.`}</p>
      ) : (
        <>
          <p>{`Closing removes all ${n} agents. ${l.length}${l.length === 1 ? " has" : " have"} unsaved work that will be deleted forever and can't be recovered:`}</p>
          <ul>
            {l.map((e) => (
              <li key={e.agentId}>{`${e.label} — ${lossyReason(e.assessment, e.couldNotVerify)}`}</li>
            ))}
          </ul>
          <label className="typed">
            Type delete_forever to confirm
            <input value={typed} onChange={(e) => setTyped(e.target.value)} aria-label="Type delete_forever to confirm" />
          </label>
        </>
      )}
      {notice && <p className="notice-warn" role="status">{notice.text}</p>}
      {error && <p className="error">{error}</p>}
      <div className="dialog-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="danger" disabled={busy || (l.length > 0 && !typedOk(typed))} onClick={() => void remove()}>
          {l.length ? "Delete forever" : "Remove"}
        </button>
      </div>
    </Dialog>
  );
}

function Dialog({ title, children, onCancel }: { title: string; children: React.ReactNode; onCancel: () => void }) {
  return (
    <div className="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && onCancel()}>
      <div role="dialog" aria-modal="true" aria-label={title} className="dialog">
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}
