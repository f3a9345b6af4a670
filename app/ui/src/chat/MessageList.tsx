// The conversation as a windowed list: only the rows near the viewport are
// in the document. A long transcript (thousands of messages) would
// otherwise cost a layout, a markdown render and memory for every row at
// open. Heights of drawn rows are measured and kept; rows not drawn yet are
// counted at the mean of those measured. While the list is at its end it
// stays there as rows grow (a streamed reply); scrolled up, the row at the
// viewport's top keeps its place while heights above it are learnt or
// older rows are put in front. A jump to a row that is not drawn yet puts
// the viewport where its offset lays it, draws it there and corrects the
// place as the rows around it are measured, then focuses it.
//
// The conversation is a windowed list (`chat/MessageList.tsx`, its arithmetic
// in `chat/windowing.ts`): only the rows within 800 px of the viewport are in
// the page. Drawn rows are measured (a `ResizeObserver` follows those that
// change by themselves, and the scroller's own height, which an empty list
// learns from it alone, so a pane's first commit lays nothing out). At its end the list stays there as rows grow;
// scrolled up, the row at the viewport's top keeps its place while heights
// above it are learnt or older rows come in front (the browser's own scroll
// anchoring is off, so the viewport is moved once). Above the first row,
// "Load <N> earlier lines" asks `gui_hydrate` for the page before the oldest
// byte loaded (N: the transcript's lines before it); an answer that starts
// no earlier is dropped ("older_page_duplicate_dropped"). The list is focusable, so the keyboard
// scrolls it; Home and End go to the first and last row at once (a smooth
// scroll across rows not drawn yet would be cut short each time one of them
// is measured on the way); the page's find sees only the drawn rows. Rows not
// drawn count at the mean of the first rows measured, kept from then on, so
// learning a row's height never moves the rows not drawn. Rendered Markdown
// is cached by text (1 Mi characters, least recently used first out; a text
// larger than an eighth of that is not kept), so a row drawn again costs no
// parse. An attached picture's thumbnail (or, without one, "Open <name> full
// size") opens the picture read back with `gui_read_attachment` in a dialog
// at its own size.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { drawnRange, Heights, rowOffsets } from "./windowing";
import "./messageList.css";

// Within this of the end counts as at the end.
const STICK_PX = 40;

// Boxes the page measures are in the window's pixels, scroll positions in
// the scroller's own: under the shell's zoom they differ by its factor,
// read off the rows' box (tall, so its whole-pixel layout height makes
// the error small; at no zoom the factor is 1 whatever the rounding).
function scale(el: HTMLElement): number {
  const box = el.querySelector<HTMLElement>(":scope > .vlist") ?? el;
  const h = box.offsetHeight;
  const k = h > 0 ? box.getBoundingClientRect().height / h : 1;
  if (!(k > 0) || !Number.isFinite(k) || Math.abs(k - 1) < 1 / h + 1e-6) return 1;
  return k;
}

type Row = { id: string };

// A row that grows by itself (a reply streamed into its own row, with no
// render of the list) says so after its layout, so a list at its end
// stays there in the same frame.
const RowGrew = createContext<() => void>(() => {});
export const useRowGrew = () => useContext(RowGrew);
type Anchor = { id: string; screenTop: number; scrollTop: number };

// Where a jumped-to row stands below the viewport's top.
const JUMP_MARGIN_PX = 16;
// Layouts a jump may take to settle (each measures the rows drawn around
// the target, which moves it); past them it stays where it got.
const JUMP_LAYOUTS = 12;

// What the conversation asks of the list from outside.
export type ListHandle = {
  // Brings the row into view (drawing it first when it is not drawn) and,
  // when `focus`, focuses it; false when no row has that id.
  jumpTo: (id: string, opts: { focus: boolean }) => Promise<boolean>;
  toEnd: () => void;
};
type Jump = { id: string; focus: boolean; layouts: number; done: (ok: boolean) => void };

export function MessageList<T extends Row>(props: {
  rows: readonly T[];
  render: (row: T) => ReactNode;
  onClick?: (e: ReactMouseEvent) => void;
  // Drawn above the first row (the control that loads older ones).
  head?: ReactNode;
  handle?: { current: ListHandle | null };
}) {
  const { rows, render, head, handle } = props;
  const list = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const heights = useRef(new Heights());
  const stick = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  // The last scroll position seen, and the one the list itself last set.
  const lastTop = useRef(0);
  const ours = useRef<number | null>(null);
  // The rows of the last layout. Kept by the layout effect, not the render:
  // a render React throws away or runs twice must not make the next one
  // think the rows are already laid out.
  const laidIds = useRef<readonly string[] | null>(null);
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  // Scrolled away from the end (shows "Jump to newest").
  const [away, setAway] = useState(false);
  const jump = useRef<Jump | null>(null);
  // A jump draws only the rows in view until it has been painted, then the
  // margins around them: the message shows a frame sooner, and the rows
  // that come in above it are kept out of view by the anchor.
  const narrow = useRef(false);
  const widenSoon = () => {
    if (!narrow.current) return;
    requestAnimationFrame(() =>
      setTimeout(() => {
        if (!narrow.current || jump.current) return;
        narrow.current = false;
        setMeasured((x) => x + 1);
      }, 0),
    );
  };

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
  // When the rows changed (older ones put in front), the viewport follows
  // the row that was first in view, so that row is drawn to be put back.
  let top = view.top;
  const a = anchor.current;
  if (!stick.current && a && ids !== laidIds.current) {
    const i = ids.indexOf(a.id);
    if (i >= 0) top = offsets[i] - a.screenTop;
  }
  const [start, end] = drawnRange(offsets, top, vh, stick.current, narrow.current ? 0 : undefined);

  // Where the rows begin inside the scroller (its padding).
  const origin = useCallback(() => {
    const el = list.current;
    const box = inner.current;
    if (!el || !box) return 0;
    return (box.getBoundingClientRect().top - el.getBoundingClientRect().top) / scale(el) + el.scrollTop;
  }, []);

  // Measure the drawn rows; a changed height lays the list out again.
  const measure = useCallback(() => {
    const box = inner.current;
    const el0 = list.current;
    if (!box || !el0) return false;
    const k = scale(el0);
    let changed = false;
    for (const el of box.children) {
      const id = (el as HTMLElement).dataset.rowId;
      if (id !== undefined) changed = heights.current.set(id, el.getBoundingClientRect().height / k) || changed;
    }
    if (changed) setMeasured((x) => x + 1);
    return changed;
  }, []);

  const setTop = (el: HTMLElement, y: number) => {
    el.scrollTop = y;
    ours.current = el.scrollTop;
    lastTop.current = el.scrollTop;
  };

  // At the end, the list follows rows that grew. The user may have
  // scrolled up since the last scroll event was handled (its event is
  // still on its way): that leaves the end now, or the move back to the
  // end would undo the user's scroll.
  const keepEnd = (el: HTMLElement) => {
    if (stick.current && el.scrollTop < lastTop.current - 0.5 && el.scrollHeight - el.scrollTop - el.clientHeight >= STICK_PX) stick.current = false;
    if (stick.current && el.scrollHeight - el.scrollTop - el.clientHeight > 1) setTop(el, el.scrollHeight);
  };
  const grew = useCallback(() => {
    if (list.current && !jump.current) keepEnd(list.current);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The first row in view, where it was on the screen and the scroll
  // position then.
  const firstInView = (el: HTMLElement): Anchor | null => {
    const box = inner.current;
    if (!box) return null;
    const top = el.getBoundingClientRect().top;
    const k = scale(el);
    for (const row of box.children) {
      const r = row.getBoundingClientRect();
      if (r.bottom > top) return { id: (row as HTMLElement).dataset.rowId ?? "", screenTop: (r.top - top) / k, scrollTop: el.scrollTop };
    }
    return null;
  };

  // After every layout: put the viewport back where the user left it (the
  // end, or the row that was first in view, wherever rows measured or put
  // in above it moved it), then learn the drawn rows' heights. A row moved
  // only by the user's own scrolling is left alone, so a smooth scroll is
  // never cut short. When rows came in front, that row need not be drawn
  // now (the viewport was moved before the rows under it were drawn): its
  // place is then where its offset lays it.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const prev = laidIds.current;
    laidIds.current = ids;
    // An empty list has nothing to keep in place or measure: reading the
    // scroller's sizes here would lay the page out inside the commit (a
    // pane's first one, before its history is in). Its height comes from
    // the resize observer, after the frame's own layout.
    if (n === 0 && !jump.current) {
      anchor.current = null;
      return;
    }
    const inFront = !!prev && prev.length > 0 && ids.length > 0 && prev[0] !== ids[0];
    keepEnd(el);
    if (!stick.current && anchor.current) {
      const a = anchor.current;
      const row = inner.current?.querySelector(`:scope > [data-row-id="${CSS.escape(a.id)}"]`);
      const i = row || !inFront ? -1 : ids.indexOf(a.id);
      const now = row ? (row.getBoundingClientRect().top - el.getBoundingClientRect().top) / scale(el) : i >= 0 ? origin() + offsets[i] - el.scrollTop : null;
      if (now !== null) {
        const expected = a.screenTop - (el.scrollTop - a.scrollTop);
        if (Math.abs(now - expected) > 1) setTop(el, el.scrollTop + now - expected);
      }
    }
    const j = jump.current;
    if (j) {
      const i = ids.indexOf(j.id);
      const row = i < 0 ? null : inner.current?.querySelector<HTMLElement>(`:scope > [data-row-id="${CSS.escape(j.id)}"]`);
      if (i < 0) {
        jump.current = null;
        j.done(false);
        widenSoon();
      } else if (!row) {
        // Not drawn where its offset said: go there again with what is
        // known now.
        setTop(el, origin() + offsets[i] - JUMP_MARGIN_PX);
        if (++j.layouts > JUMP_LAYOUTS) (jump.current = null), j.done(false), widenSoon();
      } else {
        const now = (row.getBoundingClientRect().top - el.getBoundingClientRect().top) / scale(el);
        const off = now - JUMP_MARGIN_PX;
        const canMove = off > 0 ? el.scrollTop < el.scrollHeight - el.clientHeight - 0.5 : el.scrollTop > 0.5;
        if (Math.abs(off) > 1 && canMove && ++j.layouts <= JUMP_LAYOUTS) setTop(el, el.scrollTop + off);
        else {
          jump.current = null;
          if (j.focus) row.focus({ preventScroll: true });
          j.done(true);
          widenSoon();
        }
      }
    }
    anchor.current = firstInView(el);
    if (measure() && jump.current) return;
    const top = el.scrollTop - origin();
    if (Math.abs(top - view.top) > 1 || el.clientHeight !== view.height) setView({ top, height: el.clientHeight });
    else if (jump.current) setMeasured((x) => x + 1);
  });

  // Rows that change size by themselves (a details opened, a picture
  // loaded) and the scroller's own size.
  const observer = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const el = list.current;
      if (measure() || !el) return;
      const h = el.clientHeight;
      setView((v) => (v.height === h ? v : { ...v, height: h }));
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
    const st = el.scrollTop;
    if (ours.current !== null && Math.abs(st - ours.current) < 1) {
      // The list's own move, not the user's.
      ours.current = null;
    } else {
      // Any move up leaves the end at once (a smooth scroll's first step
      // may still be within reach of it), unless it is the browser keeping
      // the viewport inside a list that got shorter, which leaves it at the
      // very end; a move down to near the end sticks again. An event with
      // no move is not the user's: rows grew under a still viewport (a
      // streamed reply), and the list follows them if it was at the end.
      const fromEnd = el.scrollHeight - st - el.clientHeight;
      if (st < lastTop.current - 0.5) {
        if (fromEnd > 1) stick.current = false;
      } else if (st > lastTop.current + 0.5 && fromEnd < STICK_PX) stick.current = true;
    }
    setAway(!stick.current && el.scrollHeight - st - el.clientHeight >= STICK_PX);
    lastTop.current = st;
    const top = st - origin();
    setView({ top, height: el.clientHeight });
  };

  // Home and End go to the first and last row at once: a smooth scroll
  // across rows never drawn would be cut short by each of them being
  // measured on the way.
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const el = list.current;
    if (!el || e.target !== el || e.altKey || e.metaKey || e.shiftKey || (e.key !== "Home" && e.key !== "End")) return;
    e.preventDefault();
    goTo(el, e.key === "End");
  };

  const goTo = (el: HTMLElement, end: boolean) => {
    anchor.current = null;
    narrow.current = false;
    stick.current = end;
    if (jump.current) jump.current.done(false), (jump.current = null);
    setTop(el, end ? el.scrollHeight : 0);
    setView({ top: el.scrollTop - origin(), height: el.clientHeight });
    setAway(!end);
  };

  // The handle is filled afresh each render, so it sees this render's rows.
  if (handle)
    handle.current = {
      toEnd: () => list.current && goTo(list.current, true),
      jumpTo: (id, opts) =>
        new Promise<boolean>((done) => {
          const el = list.current;
          const i = ids.indexOf(id);
          if (!el || i < 0) return done(false);
          jump.current?.done(false);
          jump.current = { id, focus: opts.focus, layouts: 0, done };
          anchor.current = null;
          stick.current = false;
          narrow.current = true;
          setTop(el, origin() + offsets[i] - JUMP_MARGIN_PX);
          // Drawn, measured and put in place now, so the frame after the
          // click paints the message (a render left to the scheduler would
          // cost a frame more).
          flushSync(() => {
            setAway(true);
            setView({ top: el.scrollTop - origin(), height: el.clientHeight });
          });
        }),
    };

  const drawn: ReactNode[] = [];
  for (let i = start; i < end; i++)
    drawn.push(
      <div key={ids[i]} className="vrow" data-row-id={ids[i]} data-row-index={i} tabIndex={-1}>
        {render(rows[i])}
      </div>,
    );
  return (
    <>
    <div className="messages" ref={list} tabIndex={0} onClick={props.onClick} onScroll={onScroll} onKeyDown={onKeyDown} role="log" aria-label="Conversation" data-count={n} data-drawn={`${start}-${end}`}>
      {head}
      <div className="vlist" ref={inner} style={{ paddingTop: offsets[start], paddingBottom: total - offsets[end] }}>
        <RowGrew.Provider value={grew}>{drawn}</RowGrew.Provider>
      </div>
    </div>
    {away && (
      <button type="button" className="jump-newest" onClick={() => list.current && goTo(list.current, true)}>
        Jump to newest
      </button>
    )}
    </>
  );
}
