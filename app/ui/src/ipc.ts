// The page's way to the native side. The shell serves this page from a
// loopback origin and hands the window's key in the address's fragment
// (never sent to a server); the module keeps it for the tab's life and
// takes it out of the visible address. Commands go as POST /ipc/<key>
// with the key in a header; events arrive over one WebSocket.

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

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();
let socket: WebSocket | null = null;

// A terminal's keys ride the open event socket: a fetch per key costs the
// browser far more than the key's whole way through the app. Each frame is
// the page's own write_to_pty, answered on the socket by its number. The
// server reads frames of 4096 bytes at most; larger input takes a fetch.
const INPUT_FRAME_MAX = 4000;
const INPUT_ANSWER_MS = 10000;
const encoder = new TextEncoder();
let inputSeq = 0;
const inputWaits = new Map<number, { resolve: () => void; reject: (e: unknown) => void; timer: ReturnType<typeof setTimeout> }>();

function inputAnswered(p: { input?: unknown; ok?: unknown; error?: unknown } | undefined): void {
  const w = typeof p?.input === "number" ? inputWaits.get(p.input) : undefined;
  if (!w || !p) return;
  inputWaits.delete(p.input as number);
  clearTimeout(w.timer);
  if (p.ok === true) w.resolve();
  else w.reject(new IpcError(p.error ?? "pty input refused"));
}

// Sends one write_to_pty on the event socket; null when it cannot go that
// way (no open socket, or too large for one frame), so the caller fetches.
export function ptyInput(agentId: string, data: string): Promise<void> | null {
  const ws = socket;
  if (!ws || ws.readyState !== WebSocket.OPEN || data.length > INPUT_FRAME_MAX) return null;
  const n = ++inputSeq;
  const frame = JSON.stringify({ input: n, agentId, data });
  if (encoder.encode(frame).length > INPUT_FRAME_MAX) return null;
  return new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => {
      inputWaits.delete(n);
      reject(new IpcError("pty input unanswered"));
    }, INPUT_ANSWER_MS);
    inputWaits.set(n, { resolve, reject, timer });
    ws.send(frame);
  });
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
    if (frame.event === "pty:input-answer") return inputAnswered(frame.payload as Parameters<typeof inputAnswered>[0]);
    for (const fn of listeners.get(frame.event ?? "") ?? []) fn(frame.payload);
  };
  ws.onclose = () => {
    socket = null;
    // What was sent may or may not have arrived: said as failed, never sent again.
    for (const [n, w] of inputWaits) {
      clearTimeout(w.timer);
      inputWaits.delete(n);
      w.reject(new IpcError("events socket closed"));
    }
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
