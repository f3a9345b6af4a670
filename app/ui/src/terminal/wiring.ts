// What both terminals of the page (an agent's view and the embedded one of
// the shell dock and the host wizard) wire into an emulator the same way:
// the clipboard, the key hook, the OSC 52 handler and the attach that turns
// on tmux's mouse reports.
import type { Terminal } from "@xterm/xterm";
import { CanvasAddon } from "@xterm/addon-canvas";
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { agents, desktop } from "../client/commands";
import { log } from "../client/log";
import type { Platform } from "../shell/platform";
import { TMUX_MOUSE_ENABLE, osc52Decode, shiftEnterSeq, textEditingAction } from "./helpers";
import type { BufferLike, OrderedWrite } from "./helpers";

// The emulator's active buffer as the line readers of helpers see it.
export function bufferLines(t: Terminal): BufferLike {
  const buf = t.buffer.active;
  return {
    length: buf.length,
    line: (i) => {
      const l = buf.getLine(i);
      return l ? { text: l.translateToString(false), wrapped: l.isWrapped } : undefined;
    },
  };
}

// The shell's clipboard first, the page's own when the shell's fails.
export const xtermClipboard = {
  async read(): Promise<string> {
    try {
      return (await desktop.readText()) ?? "";
    } catch {
      try {
        return (await navigator.clipboard?.readText()) ?? "";
      } catch {
        return "";
      }
    }
  },
  async write(text: string): Promise<void> {
    try {
      await desktop.writeText(text);
    } catch {
      await navigator.clipboard?.writeText(text);
    }
  },
};

type KeyEv = KeyboardEvent;

// Shift+Enter alone: a line feed to the session. True when it took the key.
export function handleShiftEnterKey(ev: KeyEv, write: (d: string) => void): boolean {
  const lf = shiftEnterSeq(ev);
  if (!lf) return false;
  ev.preventDefault();
  write(lf);
  return true;
}

// How long keys typed after a paste chord wait for the clipboard's text.
export const PASTE_WAIT_MS = 3000;

// Copy, paste and the line-editing chords. True when it took the key.
export function handleTextEditingKey(ev: KeyEv, t: Terminal, platform: Platform, write: ((d: string) => void) | OrderedWrite): boolean {
  const act = textEditingAction(ev, platform, t.hasSelection());
  if (!act) return false;
  ev.preventDefault();
  if (act.kind === "copy") {
    const text = t.getSelection();
    t.clearSelection();
    if (text) void xtermClipboard.write(text).catch((e: unknown) => console.warn("clipboard write failed", e));
    log.debug("chord.resolved", { action: "copy", context: "terminal" });
  } else if (act.kind === "paste") {
    // What is typed while the clipboard is read waits behind the paste, for
    // a few seconds at most (a read held up by a permission prompt must not
    // hold the keys): a later text is pasted where the input then is.
    const fill = "reserve" in write ? write.reserve() : (produce: () => void) => produce();
    let late = false;
    const giveUp = setTimeout(() => {
      late = true;
      fill(() => {});
    }, PASTE_WAIT_MS);
    void xtermClipboard.read().then(
      (text) => {
        clearTimeout(giveUp);
        if (late) {
          if (text) t.paste(text);
        } else fill(() => text && t.paste(text));
      },
      () => {
        clearTimeout(giveUp);
        fill(() => {});
      },
    );
    log.debug("chord.resolved", { action: "paste", context: "terminal" });
  } else {
    write(act.data);
  }
  return true;
}

// The key hook of both terminals; `extra` sees the key first (the view's
// remote Ctrl+V).
export function installKeyHook(t: Terminal, platform: Platform, write: ((d: string) => void) | OrderedWrite): void {
  t.attachCustomKeyEventHandler((ev) => {
    if (handleShiftEnterKey(ev, write)) return false;
    // Its keypress would follow as a carriage return.
    if (ev.type === "keypress" && ev.key === "Enter" && ev.shiftKey && !ev.ctrlKey && !ev.altKey && !ev.metaKey) return false;
    return !handleTextEditingKey(ev, t, platform, write);
  });
}

// Clipboard writes from programs in the session; the sequence always
// counts as handled.
export function osc52Handler(payload: string): boolean {
  const r = osc52Decode(payload);
  if (r.kind === "dropped") log.warn("clipboard.osc52", { dropped: 1, bytes: r.bytes });
  else if (r.kind === "write") void xtermClipboard.write(r.text).catch((e: unknown) => console.warn("clipboard write failed", e));
  return true;
}

export function registerOsc52(t: Terminal): void {
  t.parser.registerOscHandler(52, osc52Handler);
}

// Attach at the emulator's size, then make the emulator report clicks and
// drags to tmux as SGR mouse sequences.
export async function attachAndEnableMouse(agentId: string, t: Terminal): Promise<void> {
  await attachAt(agentId, t.rows, t.cols);
  enableMouse(t);
}

export async function attachAt(agentId: string, rows: number, cols: number): Promise<void> {
  await agents("agent_attach", { agentId, rows, cols });
}

export function enableMouse(t: Terminal): void {
  t.write(TMUX_MOUSE_ENABLE);
}

// Opens an emulator in its element with the add-ons every terminal of the
// page uses: Unicode 11 widths, fitting, the canvas renderer (the DOM one
// when the canvas cannot be had) and the OSC 52 clipboard, then fits it.
// Fits the emulator to its box whenever the box changes size, at most once
// a frame; gives the function that stops it.
export function fitOnResize(t: Terminal, f: FitAddon, el: HTMLElement): () => void {
  let pending = 0;
  const ro = new ResizeObserver(() => {
    if (pending) return;
    pending = requestAnimationFrame(() => {
      pending = 0;
      const dims = f.proposeDimensions();
      if (dims && (dims.rows !== t.rows || dims.cols !== t.cols)) f.fit();
    });
  });
  ro.observe(el);
  return () => {
    ro.disconnect();
    if (pending) cancelAnimationFrame(pending);
  };
}

export function mountTerminal(t: Terminal, el: HTMLElement): { fit: FitAddon; canvas: CanvasAddon | null } {
  const fit = new FitAddon();
  t.loadAddon(new Unicode11Addon());
  t.unicode.activeVersion = "11";
  t.loadAddon(fit);
  t.open(el);
  let canvas: CanvasAddon | null = null;
  try {
    canvas = new CanvasAddon();
    t.loadAddon(canvas);
  } catch {
    canvas = null;
    console.warn("Canvas renderer unavailable, falling back to DOM");
  }
  registerOsc52(t);
  try {
    fit.fit();
  } catch {
    // a container without a size yet: the size watcher fits later
  }
  return { fit, canvas };
}
