// The streaming reply, drawn by its own row. A batch of events that changes
// nothing but the reply being streamed (its text deltas, the usual case in
// a long turn) is not a render of the pane: the newest state is kept by the
// pane and its row reads the reply from here, so the list, the header and
// the composer do not render again for every frame of text. Any other
// change renders the pane as before, with the reply as it then stands.
import { createContext, useContext, useSyncExternalStore } from "react";
import type { ChatState, Msg } from "./state";

// How far from the end a streaming reply is looked for: it is the last
// message or close to it (a notice may follow it).
const NEAR_END = 16;

export class LiveFeed {
  private readonly fns = new Set<() => void>();
  constructor(private readonly now: () => ChatState) {}
  subscribe = (fn: () => void): (() => void) => {
    this.fns.add(fn);
    return () => void this.fns.delete(fn);
  };
  // The newest form of the message, when it is near the end.
  latest(id: string): Msg | null {
    const ms = this.now().messages;
    for (let i = ms.length - 1, k = 0; i >= 0 && k < NEAR_END; i--, k++) if (ms[i].id === id) return ms[i];
    return null;
  }
  notify(): void {
    for (const fn of this.fns) fn();
  }
}

// True when `next` differs from `prev` only in the message being streamed
// (an unfinished reply, the stream's own): the pane need not render, its
// row is told. Anything else (a field of the state, a message added or
// removed, a settled message changed) is a render of the pane.
export function onlyStreamChanged(prev: ChatState, next: ChatState): boolean {
  if (prev === next) return true;
  for (const k in next) {
    const key = k as keyof ChatState;
    if (key !== "messages" && prev[key] !== next[key]) return false;
  }
  const a = prev.messages;
  const b = next.messages;
  if (a === b) return true;
  if (a.length !== b.length) return false;
  let changed = -1;
  for (let i = b.length - 1; i >= 0; i--) {
    if (a[i] === b[i]) continue;
    if (changed >= 0) return false;
    changed = i;
  }
  if (changed < 0) return true;
  const was = a[changed];
  const is = b[changed];
  return was.role === "assistant" && is.role === "assistant" && !was.complete && is.id === was.id && is.id === next.streamId && b.length - changed <= NEAR_END;
}

export const LiveFeedContext = createContext<LiveFeed | null>(null);
const noFeed = () => () => {};

// The message as the pane drew it, or its newer form while it streams.
export function useLiveMessage<T extends Msg>(m: T): T {
  const feed = useContext(LiveFeedContext);
  const done = m.role !== "assistant" || m.complete || !feed;
  return useSyncExternalStore(feed && !done ? feed.subscribe : noFeed, () => (done ? m : ((feed.latest(m.id) as T | null) ?? m)));
}
