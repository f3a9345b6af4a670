// Long lists draw only the rows near what is on screen: the rest stand as
// empty space of their height, measured once drawn and estimated before.
//
// The sidebar and the quick switcher's list draw only the rows near their
// visible part (`agents/windowing.ts`): rows left out stand as empty blocks
// of their height, the sidebar's measured after each render (estimated
// before: a row, plus a line for a status or host; on the view's first
// render, while the rows drawn fill the view, the measured sizes are drawn
// with after the first frame), the switcher's fixed at
// 28 px by its style sheet; a capped list takes its space as spacer rows,
// since padding would sit outside its capped height. A row about to get the
// keyboard focus is scrolled into view first, so it is drawn. The sidebar
// keeps every project's group only while one of its rows is drawn;
// `data-agent-rows` on it counts all agent rows. A project header's host
// picker ("Remote hosts for …" / "Add a remote host to run agents for …")
// lists `host_list`, or, while that is not in the build, the document's own
// hosts; a host not set up resumes in the add-host wizard.
import { useCallback, useLayoutEffect, useRef, useState } from "react";

// Offsets of rows of the given heights: offsets[i] is where row i starts,
// offsets[n] the total height.
export function rowOffsets(heights: readonly number[]): number[] {
  const out = new Array<number>(heights.length + 1);
  out[0] = 0;
  for (let i = 0; i < heights.length; i++) out[i + 1] = out[i] + heights[i];
  return out;
}

// The rows [start, end) that meet the band from top - overscan to
// top + height + overscan. An empty list, or a band past the end, gives the
// last rows so that something is always drawn where the list ends.
export function visibleRange(offsets: readonly number[], top: number, height: number, overscan: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const lo = Math.max(0, top - overscan);
  const hi = top + Math.max(0, height) + overscan;
  // first row whose end is past lo
  let a = 0;
  let b = n;
  while (a < b) {
    const m = (a + b) >> 1;
    if (offsets[m + 1] <= lo) a = m + 1;
    else b = m;
  }
  let end = a;
  while (end < n && offsets[end] < hi) end++;
  if (a >= n) return [n - 1, n];
  return [a, Math.max(end, a + 1)];
}

// The scroll position and height of a scrolling element, kept in state and
// updated at most once a frame.
//
// `filled` (read after a layout) says whether the rows drawn now fill the
// visible part: at mount the band is then learnt from the resize observer's
// first notice, after the first frame, rather than drawn again before it.
export function useScrollBand(ref: React.RefObject<HTMLElement | null>, fallbackHeight: number, filled?: () => boolean) {
  const [band, setBand] = useState({ top: 0, height: fallbackHeight });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setBand((b) => (b.top === el.scrollTop && b.height === el.clientHeight ? b : { top: el.scrollTop, height: el.clientHeight || fallbackHeight }));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    if (!(typeof ResizeObserver === "function" && el.scrollTop === 0 && filled?.())) read();
    el.addEventListener("scroll", later, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(later) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", later);
      ro?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [ref, fallbackHeight]);
  // Moving the scroll position from code (to bring a row into view) shows
  // the rows there in the same frame.
  const scrollTo = useCallback(
    (top: number) => {
      const el = ref.current;
      if (!el) return;
      el.scrollTop = top;
      setBand({ top: el.scrollTop, height: el.clientHeight || fallbackHeight });
    },
    [ref, fallbackHeight],
  );
  return { ...band, scrollTo };
}

// Heights of drawn rows, by key: after every render the rows marked with
// data-vkey inside the container are measured, and a row whose height is not
// the one the render laid it out at draws again. `assumed` holds, by key,
// the heights the last render gave rows it had not measured yet: a new row
// found at that height costs no second render (on a first load every drawn
// row is new, and each extra render of a long list is a render of the list
// and a layout of the page before the first frame). At the first measure,
// when `filled` says the drawn rows already fill the visible part, the
// heights are kept at once and drawn with after the first frame.
export function useRowHeights(container: React.RefObject<HTMLElement | null>, assumed?: React.RefObject<Map<string, number>>, filled?: () => boolean) {
  const heights = useRef(new Map<string, number>());
  const [, setVersion] = useState(0);
  const first = useRef(true);
  useLayoutEffect(() => {
    const el = container.current;
    if (!el) return;
    let changed = false;
    for (const row of el.querySelectorAll<HTMLElement>("[data-vkey]")) {
      const h = row.offsetHeight;
      const k = row.dataset.vkey!;
      const had = heights.current.get(k);
      if (h > 0 && had !== h) {
        heights.current.set(k, h);
        if ((had ?? assumed?.current.get(k)) !== h) changed = true;
      }
    }
    const mount = first.current;
    first.current = false;
    if (!changed) return;
    if (mount && filled?.()) afterFirstFrame(() => setVersion((v) => v + 1));
    else setVersion((v) => v + 1);
  });
  return heights.current;
}

// Runs `fn` once the frame being made now has been painted (a state set in
// it renders after that frame, not before it).
export function afterFirstFrame(fn: () => void) {
  requestAnimationFrame(() => requestAnimationFrame(fn));
}

// Whether the rows drawn inside `list` (those marked data-vkey) reach from
// the top of its visible part to the bottom, or to the list's own ends
// (`atStart`, `atEnd`: the first or last row of all is drawn). Read after a
// layout; nothing drawn counts as not filled.
export function rowsFill(list: HTMLElement | null, atStart: boolean, atEnd: boolean): boolean {
  const rows = list?.querySelectorAll<HTMLElement>("[data-vkey]");
  if (!list || !rows || rows.length === 0) return false;
  const box = list.getBoundingClientRect();
  const top = rows[0].getBoundingClientRect().top;
  const bottom = rows[rows.length - 1].getBoundingClientRect().bottom;
  return (atStart || top <= box.top + 0.5) && (atEnd || bottom >= box.bottom - 0.5);
}
