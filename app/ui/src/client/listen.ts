// The one listening service: every event listener of the UI is registered
// here, so failures are logged the same way, removal is retried, and a
// callback never runs after its removal.
import { listen as rawListen } from "../ipc";
import { errorName, log } from "./log";

export type Unlisten = () => void | Promise<void>;
export type Backend = (event: string, fn: (payload: unknown) => void) => Unlisten | Promise<Unlisten>;

export const UNLISTEN_RETRY_MS = [16, 100, 500, 2000];

let backend: Backend = (event, fn) => rawListen(event, fn);
let sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
export function setListenBackend(b: Backend, s?: (ms: number) => Promise<void>): void {
  backend = b;
  if (s) sleep = s;
}

async function removeWithRetry(event: string, un: Unlisten): Promise<void> {
  let last: unknown;
  for (let attempt = 0; attempt <= UNLISTEN_RETRY_MS.length; attempt++) {
    if (attempt > 0) await sleep(UNLISTEN_RETRY_MS[attempt - 1]);
    try {
      await un();
      return;
    } catch (e) {
      last = e;
    }
  }
  log.warn("event_unlisten_failed", { event, attempts: UNLISTEN_RETRY_MS.length + 1, error: errorName(last) });
}

// `threw`: the registration threw at once rather than failing later.
export type ListenOptions = { onError?: (e: unknown, threw: boolean) => void };

// Registers fn for event. The returned promise settles once the listener
// stands (rejects when it cannot be registered and the caller handles it);
// the returned function removes it at any time, also before it stands.
export function subscribe<T = unknown>(
  event: string,
  fn: (payload: T) => void,
  opts: ListenOptions = {},
): { ready: Promise<boolean>; unlisten: () => void } {
  let removed = false;
  let un: Unlisten | null = null;
  const failed = (e: unknown, threw: boolean) => {
    if (opts.onError) opts.onError(e, threw);
    else log.warn("event_listen_failed", { event, error: errorName(e) });
    return false;
  };
  const ready = (async () => {
    let pending: Unlisten | Promise<Unlisten>;
    try {
      pending = backend(event, (p) => {
        if (!removed) fn(p as T);
      });
    } catch (e) {
      return failed(e, true);
    }
    try {
      un = await pending;
    } catch (e) {
      return failed(e, false);
    }
    if (removed) void removeWithRetry(event, un);
    return true;
  })();
  return {
    ready,
    unlisten: () => {
      if (removed) return;
      removed = true;
      if (un) void removeWithRetry(event, un);
    },
  };
}
