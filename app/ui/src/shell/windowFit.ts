// The window within the screen's work area. The shell opens the browser
// window at its stored or default size, which may not fit this screen (a
// smaller screen, a panel along an edge); only the browser knows the work
// area, and an app window may move and resize itself.
import { log } from "../client/log";

export type Rect = { x: number; y: number; w: number; h: number };

// Where the window goes to lie wholly inside the area, or null when it
// already does.
export function fitWithin(win: Rect, area: Rect): Rect | null {
  const w = Math.min(win.w, area.w);
  const h = Math.min(win.h, area.h);
  const x = Math.min(Math.max(win.x, area.x), area.x + area.w - w);
  const y = Math.min(Math.max(win.y, area.y), area.y + area.h - h);
  return w === win.w && h === win.h && x === win.x && y === win.y ? null : { x, y, w, h };
}

export function fitWindow(): void {
  const s = window.screen as Screen & { availLeft?: number; availTop?: number };
  if (!s || !(s.availWidth > 0) || !(s.availHeight > 0)) return;
  const area = { x: s.availLeft ?? 0, y: s.availTop ?? 0, w: s.availWidth, h: s.availHeight };
  const win = { x: window.screenX, y: window.screenY, w: window.outerWidth, h: window.outerHeight };
  const to = fitWithin(win, area);
  if (!to) return;
  if (to.w !== win.w || to.h !== win.h) window.resizeTo(to.w, to.h);
  if (to.x !== win.x || to.y !== win.y) window.moveTo(to.x, to.y);
  log.info("window.fit", { from: `${win.w}x${win.h}+${win.x}+${win.y}`, to: `${to.w}x${to.h}+${to.x}+${to.y}`, area: `${area.w}x${area.h}+${area.x}+${area.y}` });
}
