// Lazy code fetched in the background while the page is idle, so a view
// opened later draws at once. A failed fetch is only logged: the view's own
// fallback says so when the user gets there.
import { errorName, log } from "../client/log";

type IdleWindow = Window & { requestIdleCallback?: (f: () => void, o?: { timeout: number }) => number; cancelIdleCallback?: (id: number) => void };

const started = new WeakSet<() => Promise<unknown>>();

// Schedules `load` once the webview is idle (at most 2 s on), or 1 s after
// the next frame where it has no idle callbacks; the answer cancels what has
// not run yet. A load is started once per page, whoever asks again.
export function warmUp(members: readonly string[], load: () => Promise<unknown>): () => void {
  const w = window as IdleWindow;
  let live = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let frame: number | undefined;
  let idle: number | undefined;
  const failed = (error: string) => {
    for (const chunk of members) log.warn("chunk.preload_failed", { chunk, error });
  };
  const run = () => {
    if (!live || started.has(load)) return;
    started.add(load);
    let p: Promise<unknown>;
    try {
      p = load();
    } catch {
      failed("rejected");
      return;
    }
    p.catch((e: unknown) => failed(errorName(e)));
  };
  if (w.requestIdleCallback) {
    idle = w.requestIdleCallback(run, { timeout: 2000 });
  } else {
    const later = () => void (timer = setTimeout(run, 1000));
    if (typeof w.requestAnimationFrame === "function") frame = w.requestAnimationFrame(later);
    else later();
  }
  return () => {
    live = false;
    if (timer !== undefined) clearTimeout(timer);
    if (frame !== undefined) w.cancelAnimationFrame?.(frame);
    if (idle !== undefined) w.cancelIdleCallback?.(idle);
  };
}
