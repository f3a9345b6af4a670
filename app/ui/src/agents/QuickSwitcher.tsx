// The quick switcher: projects and agents by fuzzy score, matched letters
// marked.
import { useMemo, useState } from "react";
import type { AgentsController, Snapshot } from "./controller";
import { quickSwitcherRows } from "./rules";

function Marked({ text, at }: { text: string; at: number[] }) {
  const set = new Set(at);
  return (
    <>
      {Array.from(text).map((ch, i) => (set.has(i) ? <mark key={i}>{ch}</mark> : <span key={i}>{ch}</span>))}
    </>
  );
}

export function QuickSwitcher({ controller, snap, onClose }: { controller: AgentsController; snap: Snapshot; onClose: () => void }) {
  const [q, setQ] = useState("");
  const [sel, setSel] = useState(0);
  const rows = useMemo(() => quickSwitcherRows(snap.doc, q), [snap.doc, q]);
  const pick = (i: number) => {
    const r = rows[i];
    onClose();
    if (r) controller.attach(r.target);
  };
  const move = (d: number) => setSel((s) => (rows.length ? Math.min(rows.length - 1, Math.max(0, s + d)) : 0));
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label="Quick switcher" className="dialog switcher">
        <input
          autoFocus
          aria-label="Switch to"
          value={q}
          onChange={(e) => {
            setQ(e.target.value);
            setSel(0);
          }}
          onKeyDown={(e) => {
            const ctrl = e.ctrlKey || e.metaKey;
            if (e.key === "ArrowUp" || (ctrl && (e.key === "p" || e.key === "k"))) move(-1);
            else if (e.key === "ArrowDown" || (ctrl && (e.key === "n" || e.key === "j"))) move(1);
            else if (e.key === "Enter") pick(sel);
            else if (e.key === "Escape") onClose();
            else return;
            e.preventDefault();
            e.stopPropagation();
          }}
        />
        <ul role="listbox" aria-label="Matches">
          {rows.map((r, i) => (
            <li key={`${r.kind}:${r.target}:${r.label}`} role="option" aria-selected={i === sel} onMouseDown={() => pick(i)} data-kind={r.kind}>
              <Marked text={r.label} at={r.positions} />
              {r.kind === "agent" && <span className="muted">{` · ${r.projectName}`}</span>}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
