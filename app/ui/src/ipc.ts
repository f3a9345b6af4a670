// The page's way to the native side. The shell serves this page from a
// loopback origin and hands the window's key in the address's fragment
// (never sent to a server); the module keeps it for the tab's life and
// takes it out of the visible address. Commands go as POST /ipc/<key>
// with the key in a header; events arrive over one WebSocket.
//
// Events lost on the way are told, and the chat pane resyncs: the engine
// drops events for a link that falls behind (its hub's room or the
// connection's out-queue) and says so with a "lagged" error and the agent's
// state again, which the link forwards; the pane then reads the transcript
// again (`gui_hydrate`, merged with what it holds; at most once per 10 s).
// The app's link itself never drops: it stops reading its socket while its
// queues are full; when a connection ends, what the engine sent meanwhile
// is lost, and at the next connection's resubscribe every agent the page
// follows hears a "lagged" error ("stream gap; rehydrate") before its
// subscribe goes out. `event_bench` judges every loss by the records'
// sequence and fails on one that was not told. The page server closes a
// page's event socket that stops reading or falls too far behind, and the
// page opens it again; what was sent meanwhile is not told.

const KEY_STORE = "quorrin.window-key";

function windowKey(): string {
  const hash = new URLSearchParams(window.location.hash.slice(1));
  const fromHash = hash.get("key");
  if (fromHash) {
    sessionStorage.setItem(KEY_STORE, fromHash);
    history.replaceState(null, "", window.location.pathname + window.location.search);
    return fromHash;
  }
  return sessionStorage.getItem(KEY_STORE) ?? "";
}

const key = windowKey();

// Without its key the page can do nothing: every call and the event socket
// would be refused, so it says so instead of retrying.
export const hasWindowKey = key !== "";

let keyRefused = false;
const refusedWatchers = new Set<() => void>();

function refuseKey(): void {
  if (keyRefused) return;
  keyRefused = true;
  for (const fn of refusedWatchers) fn();
}

// Calls fn once the server refuses this page's key (at once if it has).
export function onKeyRefused(fn: () => void): () => void {
  if (keyRefused) fn();
  refusedWatchers.add(fn);
  return () => refusedWatchers.delete(fn);
}

// The file that holds the window's full address, as the server names it.
export async function windowAddressFile(): Promise<string | null> {
  try {
    const res = await fetch("/window-address-file", { cache: "no-store" });
    return res.ok ? (await res.text()).trim() : null;
  } catch {
    return null;
  }
}

export class IpcError extends Error {
  constructor(public readonly value: unknown) {
    super(typeof value === "string" ? value : JSON.stringify(value));
  }
}

export type RawBody = { body: BodyInit; headers?: Record<string, string> };

// Invokes a command with one JSON argument object (or a raw body with
// headers); resolves with its answer or rejects with an IpcError carrying
// the rejection value.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> | RawBody = {}): Promise<T> {
  // Refused already: asking again would only be refused again.
  if (!hasWindowKey || keyRefused) throw new IpcError("ipc refused: 403");
  const raw = (args as RawBody).body !== undefined;
  if (!raw) {
    const viaSocket = callOnSocket<T>(cmd, args as Record<string, unknown>, () => invokeByFetch<T>(cmd, args, false));
    if (viaSocket) return viaSocket;
  }
  return invokeByFetch<T>(cmd, args, raw);
}

async function invokeByFetch<T>(cmd: string, args: Record<string, unknown> | RawBody, raw: boolean): Promise<T> {
  const headers: Record<string, string> = { "x-quorrin-key": key };
  let body: BodyInit;
  if (raw) {
    const r = args as RawBody;
    Object.assign(headers, r.headers ?? {});
    headers["content-type"] = "application/octet-stream";
    body = r.body;
  } else {
    headers["content-type"] = "application/json";
    body = JSON.stringify(args);
  }
  const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, { method: "POST", headers, body });
  if (res.status === 403) refuseKey();
  if (res.status !== 200) throw new IpcError(`ipc refused: ${res.status}`);
  const ok = res.headers.get("x-quorrin-ipc") === "ok";
  const isJson = (res.headers.get("content-type") ?? "").startsWith("application/json");
  const value = isJson ? await res.json() : await res.arrayBuffer();
  if (!ok) throw new IpcError(value);
  return value as T;
}

// A call rides the open event socket when its frame is small: a fetch costs
// the page's main thread about a millisecond (its request, its response and
// their promises), a frame a few hundredths, and a page's start makes some
// thirty calls. The app answers it to this page alone ("ipc:answer", by the
// call's number), in order with the events. Raw bodies, frames past the
// server's 4096 bytes, and calls made while no socket is open or opening
// take a fetch.
// A socket that closes fails the calls it carried: each may or may not have
// run, as with a fetch whose connection broke. A browser test that answers
// or watches calls as requests sets `__quorrinCallsByFetch` on the window
// (tests/browser/quorrin.mjs `callsByFetch`).
const CALL_FRAME_MAX = 4000;
// The app refuses a page's socket calls past 256 waiting for their answers;
// past this many the page's next calls take a fetch.
const CALLS_OUT_MAX = 128;
let callSeq = 0;
const calls = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();

function callOnSocket<T>(cmd: string, args: Record<string, unknown>, viaFetch: () => Promise<T>): Promise<T> | null {
  const ws = socket;
  if (!ws || ws.readyState > WebSocket.OPEN || calls.size >= CALLS_OUT_MAX || (window as { __quorrinCallsByFetch?: boolean }).__quorrinCallsByFetch) return null;
  const frame = JSON.stringify({ call: 0, cmd, args });
  if (frame.length > CALL_FRAME_MAX || (frame.length * 3 > CALL_FRAME_MAX && encoder.encode(frame).length > CALL_FRAME_MAX)) return null;
  const send = (): Promise<T> => {
    const n = ++callSeq;
    return new Promise<T>((resolve, reject) => {
      calls.set(n, { resolve: resolve as (v: unknown) => void, reject });
      ws.send(`{"call":${n}${frame.slice(9)}`);
    });
  };
  if (ws.readyState === WebSocket.OPEN) return send();
  // The socket is opening (a few milliseconds at the page's start): the
  // call waits for it, or takes a fetch if it closes first.
  return new Promise<T>((resolve, reject) => {
    let done = false;
    const go = (open: boolean) => {
      if (done) return;
      done = true;
      (open && socket === ws && ws.readyState === WebSocket.OPEN && calls.size < CALLS_OUT_MAX ? send() : viaFetch()).then(resolve, reject);
    };
    ws.addEventListener("open", () => go(true), { once: true });
    ws.addEventListener("close", () => go(false), { once: true });
  });
}

function bytesOf(b64: string): ArrayBuffer {
  const s = atob(b64);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out.buffer;
}

function callAnswered(p: { call?: unknown; ok?: unknown; value?: unknown; raw?: unknown } | undefined): void {
  if (!p || typeof p.call !== "number") return;
  const w = calls.get(p.call);
  if (!w) return;
  calls.delete(p.call);
  const value = typeof p.raw === "string" ? bytesOf(p.raw) : p.value;
  if (p.ok === true) w.resolve(value);
  else w.reject(new IpcError(value));
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();
let socket: WebSocket | null = null;

// A terminal's keys ride the open event socket: a fetch per key costs the
// browser far more than the key's whole way through the app. Each frame is
// the page's own write_to_pty; the socket keeps the frames in order, and
// the app answers one (by its number) only when its write failed, so a key
// is done once sent. The server reads frames of 4096 bytes at most: larger
// input takes a fetch, once a frame that asks for its answer ("answer":
// true) has shown every frame before it taken, so the fetch overtakes none.
const INPUT_FRAME_MAX = 4000;
const INPUT_ANSWER_MS = 10000;
// Failures come back within milliseconds; the senders of the last inputs
// are kept to be told, no more.
const INPUT_FAILS_KEPT = 1024;
// A socket that closes leaves the inputs of its last moments unsure.
const INPUT_UNSURE_MS = 1000;
const encoder = new TextEncoder();
let inputSeq = 0;
let inputSettled = 0;
const inputFails = new Map<number, { fail: (e: unknown) => void; at: number }>();
// Who is told of a failure whose sender is no longer kept.
let lastInputFail: ((e: unknown) => void) | null = null;
const inputBarriers = new Map<number, () => void>();

function inputAnswered(p: { input?: unknown; ok?: unknown; error?: unknown } | undefined): void {
  if (!p || typeof p.input !== "number") return;
  const n = p.input;
  // Frames are taken in order: every earlier one went through.
  for (const k of inputFails.keys()) {
    if (k > n) break;
    if (k < n || p.ok === true) inputFails.delete(k);
  }
  inputSettled = Math.max(inputSettled, n);
  const barrier = inputBarriers.get(n);
  if (barrier) {
    inputBarriers.delete(n);
    barrier();
  }
  if (p.ok === true) return;
  const w = inputFails.get(n);
  inputFails.delete(n);
  (w?.fail ?? lastInputFail)?.(new IpcError(p.error ?? "pty input refused"));
}

// Resolves once every frame sent so far has been taken (or the socket is
// gone, or no answer came in time: the fetch then goes anyway).
function inputTaken(ws: WebSocket, agentId: string): Promise<void> {
  if (inputSettled >= inputSeq) return Promise.resolve();
  const n = ++inputSeq;
  return new Promise<void>((resolve) => {
    const timer = setTimeout(() => {
      inputBarriers.delete(n);
      resolve();
    }, INPUT_ANSWER_MS);
    inputBarriers.set(n, () => {
      clearTimeout(timer);
      resolve();
    });
    ws.send(JSON.stringify({ input: n, agentId, data: "", answer: true }));
  });
}

// Sends write_to_pty on the event socket, resolved once sent; a write the
// app could not make is told to `fail`. Without an open socket, or for
// input too large for one frame, `viaFetch` makes the call (after the
// frames sent before it were taken).
export function ptyInput(agentId: string, data: string, fail: (e: unknown) => void, viaFetch: () => Promise<unknown>): Promise<unknown> {
  const ws = socket;
  if (!ws || ws.readyState !== WebSocket.OPEN) return viaFetch();
  const n = inputSeq + 1;
  const frame = data.length > INPUT_FRAME_MAX ? "" : JSON.stringify({ input: n, agentId, data });
  if (frame === "" || encoder.encode(frame).length > INPUT_FRAME_MAX) return inputTaken(ws, agentId).then(viaFetch);
  inputSeq = n;
  lastInputFail = fail;
  inputFails.set(n, { fail, at: performance.now() });
  if (inputFails.size > INPUT_FAILS_KEPT) inputFails.delete(inputFails.keys().next().value as number);
  ws.send(frame);
  return Promise.resolve();
}

function connect(): void {
  if (socket || !hasWindowKey || keyRefused) return;
  const ws = new WebSocket(`ws://${window.location.host}/events`, [`quorrin-key.${key}`]);
  ws.onmessage = (m) => {
    let frame: { event?: string; payload?: unknown };
    try {
      frame = JSON.parse(String(m.data));
    } catch {
      return;
    }
    if (frame.event === "ipc:answer") return callAnswered(frame.payload as Parameters<typeof callAnswered>[0]);
    if (frame.event === "pty:input-answer") return inputAnswered(frame.payload as Parameters<typeof inputAnswered>[0]);
    for (const fn of listeners.get(frame.event ?? "") ?? []) fn(frame.payload);
  };
  ws.onclose = () => {
    socket = null;
    // What was sent just before may or may not have arrived: said as failed
    // (once to each sender), never sent again.
    const now = performance.now();
    const told = new Set<(e: unknown) => void>();
    for (const w of inputFails.values()) {
      if (now - w.at > INPUT_UNSURE_MS || told.has(w.fail)) continue;
      told.add(w.fail);
      w.fail(new IpcError("events socket closed"));
    }
    inputFails.clear();
    for (const release of inputBarriers.values()) release();
    inputBarriers.clear();
    inputSettled = inputSeq;
    const carried = [...calls.values()];
    calls.clear();
    for (const w of carried) w.reject(new IpcError("events socket closed"));
    setTimeout(connect, 1000);
  };
  socket = ws;
}

// Resolves once the event socket is open, so no event sent after it is missed.
export function eventsReady(): Promise<void> {
  connect();
  const ws = socket;
  // A page without a usable key shows why, and its events never come.
  if (!ws) return new Promise(() => {});
  if (ws.readyState === WebSocket.OPEN) return Promise.resolve();
  return new Promise((resolve) => ws.addEventListener("open", () => resolve(), { once: true }));
}

export function listen(event: string, fn: Listener): () => void {
  connect();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(fn);
  return () => set!.delete(fn);
}
