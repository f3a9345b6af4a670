// Clones that belong to no agent any more: a notice lists them, and each
// is reviewed like an agent's close (without promotion), assessed again
// right before it is removed.
import { useCallback, useEffect, useRef, useState } from "react";
import { agents, errorText } from "../client/commands";
import { refusalText } from "../client/refusals";
import { subscribe } from "../client/listen";
import { type Assessment, RECHECK_CHANGED, RECHECK_WORSE, dialogText, mayDelete, recheck, typedOk } from "./closeRules";

type Orphan = { path: string; name: string };

function OrphanDialog({ orphan, onDone, onClose }: { orphan: Orphan; onDone: () => void; onClose: () => void }) {
  const [seen, setSeen] = useState<Assessment | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ tone: "warn" | "info"; text: string } | null>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const open = useRef(true);
  const assess = useCallback((): Promise<Assessment> => agents("orphan_close_assessment", { path: orphan.path }), [orphan.path]);
  useEffect(() => {
    open.current = true;
    assess().then(
      (a) => open.current && setSeen(a),
      (e) => open.current && setError(`Failed to assess orphan clone: ${errorText(e)}`),
    );
    return () => {
      open.current = false;
    };
  }, [assess]);
  const confirm = async () => {
    if (!seen) return;
    setBusy(true);
    try {
      const fresh = await assess();
      if (!open.current) return;
      if (!mayDelete(seen, fresh)) {
        const worse = recheck(seen, fresh) === "worse";
        setNotice({ tone: worse ? "warn" : "info", text: worse ? RECHECK_WORSE : RECHECK_CHANGED });
        setSeen(fresh);
        setTyped("");
        return;
      }
      await agents("orphan_clone_remove", { path: orphan.path });
      onDone();
    } catch (e) {
      if (open.current) setError(`Failed to remove orphan clone: ${refusalText(errorText(e))}`);
    } finally {
      if (open.current) setBusy(false);
    }
  };
  const t = seen ? dialogText(seen) : null;
  const primary = t?.buttons[t.buttons.length - 1] ?? "Close";
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-label={t?.title ?? "Leftover agent copy"} className="dialog" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onClose())}>
        <h2>{t?.title ?? "Checking…"}</h2>
        <p className="mono">{orphan.path}</p>
        {t?.body && <p>{t.body}</p>}
        {notice && <p className={`notice-${notice.tone}`} role="status">{notice.text}</p>}
        {error && <p role="alert">{error}</p>}
        {t?.typed && (
          <input aria-label="Type delete_forever to confirm" value={typed} onChange={(e) => setTyped(e.target.value)} placeholder="delete_forever" />
        )}
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="danger" disabled={!seen || busy || (t?.typed === true && !typedOk(typed))} onClick={() => void confirm()}>
            {primary}
          </button>
        </div>
      </div>
    </div>
  );
}

export function OrphanNotice({ doc }: { doc: unknown }) {
  const [list, setList] = useState<Orphan[]>([]);
  const [hidden, setHidden] = useState(false);
  const [reviewing, setReviewing] = useState<Orphan | null>(null);
  const shown = list.length > 0 && !hidden;
  const read = useCallback(() => {
    agents("orphan_clones_list").then(
      (r) => setList(Array.isArray(r) ? r : []),
      () => setList([]),
    );
  }, []);
  useEffect(() => {
    read();
    const s = subscribe("gc:sweep-complete", read);
    return () => s.unlisten();
  }, [read]);
  // While any are shown, a change of the document may have taken some.
  const shownRef = useRef(shown);
  shownRef.current = shown;
  useEffect(() => {
    if (shownRef.current) read();
  }, [doc, read]);
  if (!shown) return null;
  return (
    <div className="orphan-notice" role="region" aria-label="Leftover agent copies found">
      <strong>Leftover agent copies found</strong>
      <ul>
        {list.map((o) => (
          <li key={o.path}>
            <span className="mono" title={o.path}>
              {o.name}
            </span>
            <button type="button" disabled={reviewing !== null} onClick={() => setReviewing(o)}>
              {`Review ${o.name}`}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => setHidden(true)}>
        Dismiss
      </button>
      {reviewing && (
        <OrphanDialog
          orphan={reviewing}
          onClose={() => setReviewing(null)}
          onDone={() => {
            setReviewing(null);
            read();
          }}
        />
      )}
    </div>
  );
}
