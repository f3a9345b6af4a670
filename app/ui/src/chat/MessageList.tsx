// The conversation as a windowed list: only the rows near the viewport are
// in the document. A long transcript (thousands of messages) would
// otherwise cost a layout, a markdown render and memory for every row at
// open. Heights of drawn rows are measured and kept; rows not drawn yet are
// counted at the mean of those measured. While the list is at its end it
// stays there as rows grow (a streamed reply); scrolled up, the row at the
// viewport's top keeps its place while heights above it are learnt or
// older rows are put in front.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { anchorAt, drawnRange, Heights, rowOffsets, type Anchor } from "./windowing";
import "./messageList.css";

// Within this of the end counts as at the end.
const STICK_PX = 40;

type Row = { id: string };

export function MessageList<T extends Row>(props: {
  rows: readonly T[];
  render: (row: T) => ReactNode;
  onClick?: (e: ReactMouseEvent) => void;
  // Called when the viewport comes near the first row (to load older ones).
  onNearTop?: () => void;
}) {
  const { rows, render, onNearTop } = props;
  const list = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const heights = useRef(new Heights());
  const stick = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  const ids = useMemo(() => rows.map((r) => r.id), [rows]);
  useEffect(() => {
    if (heights.current.size > ids.length * 2 + 64) heights.current.keepOnly(new Set(ids));
  }, [ids]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const offsets = useMemo(() => rowOffsets(ids, heights.current), [ids, measured]);
  const n = ids.length;
  const total = offsets[n];
  // Before the first measure of the viewport, draw what a tall window shows.
  const vh = view.height || 1200;
  const [start, end] = drawnRange(offsets, view.top, vh, stick.current);

  // Where the rows begin inside the scroller (its padding).
  const origin = useCallback(() => {
    const el = list.current;
    const box = inner.current;
    if (!el || !box) return 0;
    return box.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
  }, []);

  // Measure the drawn rows; a changed height lays the list out again.
  const measure = useCallback(() => {
    const box = inner.current;
    if (!box) return false;
    let changed = false;
    for (const el of box.children) {
      const id = (el as HTMLElement).dataset.rowId;
      if (id !== undefined) changed = heights.current.set(id, el.getBoundingClientRect().height) || changed;
    }
    if (changed) setMeasured((x) => x + 1);
    return changed;
  }, []);

  // After every layout: learn the drawn rows' heights, then put the
  // viewport back where the user left it (the end, or the anchored row).
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (measure()) return; // laid out again with the new heights first
    if (stick.current) {
      if (el.scrollHeight - el.scrollTop - el.clientHeight > 1) el.scrollTop = el.scrollHeight;
    } else if (anchor.current) {
      const i = ids.indexOf(anchor.current.id);
      if (i >= 0) {
        const want = origin() + offsets[i] + anchor.current.delta;
        if (Math.abs(el.scrollTop - want) > 1) el.scrollTop = want;
      }
    }
    const top = el.scrollTop - origin();
    if (Math.abs(top - view.top) > 1 || el.clientHeight !== view.height) setView({ top, height: el.clientHeight });
  });

  // Rows that change size by themselves (a details opened, a picture
  // loaded) and the scroller's own size.
  const observer = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const el = list.current;
      if (!measure() && el && el.clientHeight !== view.height) setView((v) => ({ ...v, height: el.clientHeight }));
    });
    observer.current = ro;
    if (list.current) ro.observe(list.current);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [measure]);
  useEffect(() => {
    const ro = observer.current;
    const box = inner.current;
    if (!ro || !box) return;
    for (const el of box.children) ro.observe(el);
    return () => {
      for (const el of box.children) ro.unobserve(el);
    };
  }, [start, end, rows]);

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
    const top = el.scrollTop - origin();
    anchor.current = stick.current ? null : anchorAt(ids, offsets, top);
    setView({ top, height: el.clientHeight });
    if (onNearTop && top < el.clientHeight) onNearTop();
  };

  const drawn: ReactNode[] = [];
  for (let i = start; i < end; i++)
    drawn.push(
      <div key={ids[i]} className="vrow" data-row-id={ids[i]} data-row-index={i}>
        {render(rows[i])}
      </div>,
    );
  return (
    <div className="messages" ref={list} tabIndex={0} onClick={props.onClick} onScroll={onScroll} role="log" aria-label="Conversation" data-count={n} data-drawn={`${start}-${end}`}>
      <div className="vlist" ref={inner} style={{ paddingTop: offsets[start], paddingBottom: total - offsets[end] }}>
        {drawn}
      </div>
    </div>
  );
}
