// The terminal view's pure rules: fonts and palettes, the bytes written for
// keys and the wheel, the failure texts, the URL finder and the OSC 52
// clipboard handler. No widget and no page state here, so each rule is a
// table in its test.
//
// The page's terminal view (`app/ui/src/terminal`) is its own chunk
// (`LazyTerminalView`), on xterm 5 with the fit, Unicode 11 and canvas
// add-ons (the DOM renderer when the canvas one fails); its rules (keys,
// wheel steps, the URL finder, OSC 52, texts) are plain functions in
// `helpers.ts`. The key hook, the
// clipboard (the shell's, the page's as fallback), the OSC 52 handler and the
// attach that turns on tmux's SGR mouse reports are shared in `wiring.ts`. The
// emulator is built first and attaches at its own size. In the agents view
// (`agents/TerminalSlot.tsx`) the controller is told of an end with its
// code; it asks the host of a remote agent whether the session is still
// there (`agent_probe_session`; "alive" attaches again under "Reconnecting
// over ssh…", "gone" shows "Session ended"), and tells the view of an end it
// knows first: the reaper's "agent:reaped" with its idle hours
// ("Paused to free memory") or a session the state poll lost. A restart asked
// from the view's chords reaches the terminal as its restart signal once
// `agent_restart` has answered, and an end heard in the 2 s after that is the
// old client's and ignored; a lone Escape typed into a busy agent's terminal
// sends `state_interrupt`. The embedded terminal (`EmbeddedTerminal.tsx`,
// chunk `LazyEmbeddedTerminal`) takes an `open(rows, cols)` that answers a
// session key (the shell dock's `gui_open_shell` / `gui_reattach_shell` /
// `gui_show_command`, the host wizard's `host_connect`), asks at least 24 ×
// 80, drops the emulator's own answers in the first 250 ms and follows that
// key's "pty:" events; one emulator per mount, so a new session is a new
// React key. The chat pane's shell dock reattaches when its client ends and
// shows "Shell ended." with "Start a new shell" on "shellEnded"; shell fences
// (bash, sh, shell, zsh) in an agent's Markdown are command blocks
// (`chat/commandRuns.ts`), whose finished runs are acknowledged with back-off
// and told to the agent once as a "command" turn. The acknowledgement is the
// claim: every open pane of the agent hears the run, and only the one whose
// `gui_ack_command` took it off the list tells it (a pane that did not start
// the run waits 2 s before claiming, so the pane where Run was clicked shows
// the turn).
import { match, eventChord, type KeyLike } from "../shell/chords";
import type { Platform } from "../shell/platform";

export const TERMINAL_FONT_FAMILY = '"QuorrinMono", Menlo, Monaco, "Courier New", monospace';
export const TERMINAL_LETTER_SPACING = 0.494;
export const TMUX_MOUSE_ENABLE = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
export const CONNECTING_OVERLAY_DELAY_MS = 200;
export const RECONNECTING_OVERLAY_LIMIT_MS = 6000;
export const ZOOM_COVER_SETTLE_MS = 200;
export const ZOOM_COVER_LONGEST_MS = 1000;
export const WHEEL_LINES_PER_STEP = 2;
export const WHEEL_MAX_STEPS = 4;
export const OSC52_MAX_BYTES = 1_048_576;
export const FONT_WAIT_MS = 3000;
export const FONT_POLL_MS = 25;
export const LINK_WRAP_ROWS = 24;

export function terminalFontSizeForZoom(z: number): number {
  return Math.max(6, Math.min(24, Math.round(12 * z)));
}

export type Palette = Record<string, string>;
const LIGHT: Palette = {
  background: "#ffffff", foreground: "#000000", cursor: "#000000", cursorAccent: "#ffffff",
  selectionBackground: "#b5d5ff", selectionForeground: "#000000", selectionInactiveBackground: "#e0e8f5",
  black: "#000000", red: "#bb0000", green: "#00bb00", yellow: "#bbbb00", blue: "#0000bb", magenta: "#bb00bb",
  cyan: "#00bbbb", white: "#bbbbbb", brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#2fd92f",
  brightYellow: "#bfbf15", brightBlue: "#5555ff", brightMagenta: "#ff55ff", brightCyan: "#22cccc", brightWhite: "#ffffff",
};
const DARK: Palette = {
  background: "#0d0d0d", foreground: "#d4d4d4", cursor: "#d4d4d4", cursorAccent: "#0d0d0d",
  selectionBackground: "#264f78", selectionForeground: "#ffffff", selectionInactiveBackground: "#3a3d41",
  black: "#000000", red: "#cd3131", green: "#0dbc79", yellow: "#e5e510", blue: "#2472c8", magenta: "#bc3fbc",
  cyan: "#11a8cd", white: "#e5e5e5", brightBlack: "#666666", brightRed: "#f14c4c", brightGreen: "#23d18b",
  brightYellow: "#f5f543", brightBlue: "#3b8eea", brightMagenta: "#d670d6", brightCyan: "#29b8db", brightWhite: "#ffffff",
};
export function themeFor(theme: string): Palette {
  return theme === "dark" ? DARK : LIGHT;
}

export function attachFailureText(error: string): string {
  const at = error.indexOf("agentOwnedElsewhere");
  if (at >= 0) {
    const rest = error.slice(at + "agentOwnedElsewhere".length);
    const name = rest.startsWith(":") ? rest.slice(1).trim() : "";
    return name
      ? `This agent is already open in ${name}. Open it there, or quit that app to use it here.`
      : "This agent is already open in another Quorrin install. Quit that app to use it here.";
  }
  return `failed to start: ${error}`;
}

// The red line a failed bootstrap leaves in the emulator.
export function bootstrapFailureLine(text: string): string {
  return `\r\n\x1b[31m[vuvudazid] ${text}\x1b[0m\r\n`;
}

type KeyEv = KeyLike & { type: string };

// Shift+Enter alone: a raw line feed, so the harness inserts a newline.
export function shiftEnterSeq(e: KeyEv): string | null {
  if (e.type !== "keydown" || e.key !== "Enter" || !e.shiftKey) return null;
  if (e.metaKey || e.ctrlKey || e.altKey) return null;
  return "\n";
}

export function lineEditSeq(action: string | undefined, key: string): string | null {
  if (key === "Backspace" && action === "deleteToLineStart") return "\x15";
  return null;
}

export function textMotionSeq(action: string | undefined, key: string): string | null {
  if (key !== "ArrowLeft" && key !== "ArrowRight") return null;
  switch (action) {
    case "lineStart": return "\x01";
    case "lineEnd": return "\x05";
    case "wordLeft": return "\x1bb";
    case "wordRight": return "\x1bf";
    default: return null;
  }
}

// What a key-down in the terminal means to the view: copy, paste, bytes to
// send, or nothing (the emulator handles it).
export type KeyAction = { kind: "copy" } | { kind: "paste" } | { kind: "send"; data: string } | null;
export function textEditingAction(e: KeyEv, platform: Platform, hasSelection: boolean): KeyAction {
  if (e.type !== "keydown") return null;
  const b = match(eventChord(e, platform), "terminal", platform, hasSelection);
  if (platform !== "macos" && b) {
    if (b.action === "copy") return { kind: "copy" };
    if (b.action === "paste") return { kind: "paste" };
  }
  const seq = lineEditSeq(b?.action, e.key) ?? textMotionSeq(b?.action, e.key);
  return seq ? { kind: "send", data: seq } : null;
}

export function isInterruptKey(data: string): boolean {
  return data === "\x1b";
}

// The wheel: a running sum per direction, whole steps of two lines, at most
// four reports per event.
export type WheelState = { sum: number };
export type WheelInput = { deltaY: number; deltaMode: number; rows: number; cellHeight: number };
export function wheelDeltaToLines(w: WheelInput): number {
  if (w.deltaMode === 1) return w.deltaY;
  if (w.deltaMode === 2) return w.deltaY * w.rows;
  return w.deltaY / (w.cellHeight > 0 ? w.cellHeight : 16);
}
export function wheelSteps(state: WheelState, lines: number): number {
  if (lines === 0) return 0;
  if ((state.sum > 0 && lines < 0) || (state.sum < 0 && lines > 0)) state.sum = 0;
  state.sum += lines;
  const steps = Math.trunc(state.sum / WHEEL_LINES_PER_STEP);
  if (steps === 0) return 0;
  state.sum -= steps * WHEEL_LINES_PER_STEP;
  return Math.max(-WHEEL_MAX_STEPS, Math.min(WHEEL_MAX_STEPS, steps));
}
export function wheelCellTarget(
  x: number, y: number, rect: { left: number; top: number; width: number; height: number }, cols: number, rows: number,
): { col: number; row: number } {
  const cw = cols > 0 ? rect.width / cols : 0;
  const ch = rows > 0 ? rect.height / rows : 0;
  const col = cw > 0 ? Math.min(cols, Math.max(1, Math.floor((x - rect.left) / cw) + 1)) : 1;
  const row = ch > 0 ? Math.min(rows, Math.max(1, Math.floor((y - rect.top) / ch) + 1)) : 1;
  return { col, row };
}
export function wheelReports(steps: number, col: number, row: number): string {
  const button = steps < 0 ? 64 : 65;
  return `\x1b[<${button};${col};${row}M`.repeat(Math.abs(steps));
}

// The logical line under a cell: wrapped rows followed both ways.
export type BufferLike = { length: number; line(i: number): { text: string; wrapped: boolean } | undefined };
export function logicalLineAtCell(buf: BufferLike, row: number, col: number): { text: string; index: number } | null {
  if (!buf.line(row)) return null;
  let first = row;
  for (let n = 0; n < LINK_WRAP_ROWS && first > 0 && buf.line(first)?.wrapped; n++) first--;
  let last = row;
  for (let n = 0; n < LINK_WRAP_ROWS && buf.line(last + 1)?.wrapped; n++) last++;
  let text = "";
  let before = 0;
  for (let i = first; i <= last; i++) {
    if (i === row) before = text.length;
    text += buf.line(i)?.text ?? "";
  }
  return { text, index: before + col - 1 };
}

const TLDS =
  "com|org|net|edu|gov|mil|int|info|biz|name|io|co|me|tv|xyz|dev|app|ai|cloud|tech|online|site|store|blog|us|uk|ca|eu|de|fr|es|it|nl|se|no|ch|jp|kr|cn|in|br|au|nz|ru";
const URL_RE = new RegExp(
  `https?:\\/\\/\\S+|www\\.\\S+|(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+(?:${TLDS})(?![a-z0-9])(?:\\/\\S*)?`,
  "gi",
);

export function trimTrailingUrlPunctuation(s: string): string {
  let out = s;
  for (;;) {
    const c = out.at(-1);
    if (c === undefined) return out;
    if (".,;:!?\"']}>".includes(c)) {
      out = out.slice(0, -1);
      continue;
    }
    if (c === ")") {
      const open = (out.match(/\(/g) ?? []).length;
      const close = (out.match(/\)/g) ?? []).length;
      if (close > open) {
        out = out.slice(0, -1);
        continue;
      }
    }
    return out;
  }
}

export function normalizeClickedUrl(s: string): string {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(s) ? s : `https://${s}`;
}

export function urlAtIndex(text: string, index: number): string | null {
  URL_RE.lastIndex = 0;
  for (let m; (m = URL_RE.exec(text)); ) {
    const url = trimTrailingUrlPunctuation(m[0]);
    if (index >= m.index && index < m.index + url.length) return normalizeClickedUrl(url);
  }
  return null;
}

// OSC 52 "Pc;Pd": the decoded text to put on the clipboard, or why not.
export type Osc52 = { kind: "write"; text: string } | { kind: "dropped"; bytes: number } | { kind: "ignored" };
export function osc52Decode(payload: string): Osc52 {
  const semi = payload.indexOf(";");
  if (semi >= 0) {
    const pd = payload.slice(semi + 1);
    let est = Math.floor((pd.length * 3) / 4);
    if (pd.endsWith("==")) est -= 2;
    else if (pd.endsWith("=")) est -= 1;
    if (est > OSC52_MAX_BYTES) return { kind: "dropped", bytes: est };
  }
  if (semi < 0) return { kind: "ignored" };
  const pc = payload.slice(0, semi);
  const pd = payload.slice(semi + 1);
  if (!/^[cpqs0-7]*$/.test(pc) || pd === "?" || pd === "") return { kind: "ignored" };
  let bytes: Uint8Array;
  try {
    const bin = atob(pd);
    bytes = Uint8Array.from(bin, (ch) => ch.charCodeAt(0));
  } catch {
    return { kind: "ignored" };
  }
  try {
    return { kind: "write", text: new TextDecoder("utf-8", { fatal: true }).decode(bytes) };
  } catch {
    return { kind: "ignored" };
  }
}

export function shouldReattachRemoteOnReveal(wasActive: boolean, active: boolean, isRemote: boolean, exited: boolean): boolean {
  return !wasActive && active && isRemote && !exited;
}

// The text of the "Session ended" dialog.
export function sessionEndedText(code: number | null, pausedIdleHours?: number): { title: string; body: string } {
  if (pausedIdleHours !== undefined)
    return {
      title: "Paused to free memory",
      body: `Idle for ${pausedIdleHours} h, so the app stopped this Claude. Restart to resume the conversation — nothing was lost.`,
    };
  const what = code === null || code === 0 ? "Claude exited." : `Claude exited (code ${code}).`;
  return { title: "Session ended", body: `${what} Restart to resume the conversation.` };
}

// The view's input to the session in order: the page's requests may travel
// on several connections and overtake each other, so one write is in flight
// at a time and what is typed meanwhile goes in the next one, joined.
// `reserve` keeps a place in that order for input that is not ready yet (a
// paste still reading the clipboard): what is written after it waits behind
// it. The place is filled by running `produce`: what is written while it
// runs (the paste's own data, synchronously) goes there.
export type OrderedWrite = ((data: string) => void) & { reserve: () => (produce: () => void) => void };
export function orderedWriter(send: (data: string) => Promise<unknown>, onError: (e: unknown) => void): OrderedWrite {
  const queue: { data: string; open: boolean }[] = [];
  let filling: { data: string; open: boolean } | null = null;
  let busy = false;
  const pump = () => {
    if (busy) return;
    let data = "";
    while (queue.length > 0 && !queue[0].open) data += queue.shift()!.data;
    if (data === "") return;
    busy = true;
    send(data)
      .catch(onError)
      .finally(() => {
        busy = false;
        pump();
      });
  };
  const write = (data: string) => {
    if (filling) {
      filling.data += data;
      return;
    }
    const last = queue.at(-1);
    if (last && !last.open) last.data += data;
    else queue.push({ data, open: false });
    pump();
  };
  const reserve = () => {
    const place = { data: "", open: true };
    queue.push(place);
    let done = false;
    return (produce: () => void) => {
      if (done) return;
      done = true;
      filling = place;
      try {
        produce();
      } finally {
        filling = null;
        place.open = false;
        pump();
      }
    };
  };
  return Object.assign(write, { reserve });
}

// The embedded terminal ----------------------------------------------------

export const EMBEDDED_INPUT_QUIET_MS = 250;
export const EMBEDDED_FOCUS_AGAIN_MS = 120;
export const EMBEDDED_MIN_ROWS = 24;
export const EMBEDDED_MIN_COLS = 80;

// A session is asked for at least 24 × 80, whatever the box fits at first.
export function embeddedSessionSize(rows: number, cols: number): { rows: number; cols: number } {
  return { rows: Math.max(rows, EMBEDDED_MIN_ROWS), cols: Math.max(cols, EMBEDDED_MIN_COLS) };
}

// What the emulator sends in the first 250 ms after the session opened is
// its answers to the session's own queries, not the user's typing.
export function embeddedInputAccepted(openedAt: number, now: number): boolean {
  return openedAt > 0 && now - openedAt >= EMBEDDED_INPUT_QUIET_MS;
}

export function dimmedLine(text: string): string {
  return `\x1b[2m${text}\x1b[0m\r\n`;
}
export function redLine(text: string): string {
  return `\x1b[31m${text}\x1b[0m\r\n`;
}

// Pasted paths ---------------------------------------------------------------

// A path typed into a shell: as it is when it holds only safe characters,
// else in single quotes with each ' written as '\''. A control character
// (C0, DEL, C1) inside single quotes would still reach the terminal raw: an
// ESC could end the bracketed paste early and a CR run what follows. Such a
// name goes in $'…' instead (bash, the panes' shell, and zsh read it), each
// control character written as \xHH escapes of its UTF-8 bytes.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
export function shellQuotePath(p: string): string {
  if (/^[A-Za-z0-9_./@%+:,=-]+$/.test(p)) return p;
  if (!CONTROL.test(p)) return `'${p.replace(/'/g, "'\\''")}'`;
  let out = "$'";
  for (const ch of p) {
    if (ch === "\\" || ch === "'") out += "\\" + ch;
    else if (CONTROL.test(ch))
      for (const b of new TextEncoder().encode(ch)) out += "\\x" + b.toString(16).padStart(2, "0");
    else out += ch;
  }
  return out + "'";
}

// Paths as one bracketed paste: blanks between them and one after.
export function bracketedPastePaths(paths: readonly string[]): string | null {
  const kept = paths.filter((p) => p !== "");
  if (kept.length === 0) return null;
  return `\x1b[200~${kept.map(shellQuotePath).join(" ")} \x1b[201~`;
}

// Ctrl+V with neither Meta nor Alt (Shift allowed): the remote image paste.
export function isRemoteImagePasteKey(e: { type: string; key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): boolean {
  return e.type === "keydown" && e.key.toLowerCase() === "v" && e.ctrlKey && !e.metaKey && !e.altKey;
}

// Overlays -------------------------------------------------------------------

export function connectingText(isRemote: boolean): { title: string; body: string } {
  return isRemote
    ? { title: "Connecting to your remote host…", body: "Attaching to your session…" }
    : { title: "Preparing vuvudazid…", body: "Setting up an isolated copy of your project." };
}
export const RECONNECTING_TEXT = { title: "Reconnecting over ssh…", body: "The mosh connection dropped — restoring your session." };
