// The quick switcher: projects and agents by fuzzy score, matched letters
// marked. Only the rows near the visible part of the list are drawn.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import type { AgentsController, Snapshot } from "./controller";
import { quickSwitcherRows } from "./rules";
import { useScrollBand, visibleRange } from "./windowing";
import "./overview.css";

// The height of one row, as the style sheet fixes it.
export const SWITCHER_ROW_PX = 28;
const OVERSCAN_PX = 280;

// The label in runs of marked and unmarked characters.
function Marked({ text, at }: { text: string; at: number[] }) {
  const chars = Array.from(text);
  const set = new Set(at);
  const runs: { marked: boolean; text: string }[] = [];
  chars.forEach((ch, i) => {
    const m = set.has(i);
    const last = runs[runs.length - 1];
    if (last && last.marked === m) last.text += ch;
    else runs.push({ marked: m, text: ch });
  });
  return <>{runs.map((r, i) => (r.marked ? <mark key={i}>{r.text}</mark> : <span key={i}>{r.text}</span>))}</>;
}

export function QuickSwitcher({ controller, snap, onClose }: { controller: AgentsController; snap: Snapshot; onClose: () => void }) {
  const [q, setQ] = useState("");
  const [sel, setSel] = useState(0);
  const rows = useMemo(() => quickSwitcherRows(snap.doc, q), [snap.doc, q]);
  const list = useRef<HTMLUListElement>(null);
  const band = useScrollBand(list, 480);
  const offsets = useMemo(() => Array.from({ length: rows.length + 1 }, (_, i) => i * SWITCHER_ROW_PX), [rows.length]);
  const [start, end] = visibleRange(offsets, band.top, band.height, OVERSCAN_PX);
  // The selected row is kept in view.
  useLayoutEffect(() => {
    const top = sel * SWITCHER_ROW_PX;
    if (top < band.top) band.scrollTo(top);
    else if (top + SWITCHER_ROW_PX > band.top + band.height) band.scrollTo(top + SWITCHER_ROW_PX - band.height);
  }, [sel]);
  // A new query starts at the top of its list.
  useLayoutEffect(() => band.scrollTo(0), [q]);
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
        <ul
          ref={list}
          role="listbox"
          aria-label="Matches"
          data-count={rows.length}
        >
          {start > 0 && <li role="presentation" aria-hidden="true" style={{ height: start * SWITCHER_ROW_PX }} />}
          {rows.slice(start, end).map((r, k) => {
            const i = start + k;
            return (
              <li
                key={`${r.kind}:${r.target}:${r.label}`}
                role="option"
                aria-selected={i === sel}
                aria-setsize={rows.length}
                aria-posinset={i + 1}
                onMouseDown={() => pick(i)}
                data-kind={r.kind}
              >
                <Marked text={r.label} at={r.positions} />
                {r.kind === "agent" && <span className="muted">{` · ${r.projectName}`}</span>}
              </li>
            );
          })}
          {end < rows.length && <li role="presentation" aria-hidden="true" style={{ height: (rows.length - end) * SWITCHER_ROW_PX }} />}
        </ul>
      </div>
    </div>
  );
}
