// The terminal view: an agent's tmux session, attached through the native
// pseudo-terminal and shown in an xterm.js emulator. Keys and mouse reports
// go to the session with write_to_pty, its output arrives as pty:data
// events; the view handles wheel scrolling (as SGR reports, so tmux scrolls
// its own history), Shift+Enter, copy and paste, links, OSC 52 copies,
// zoom and theme, and shows the connecting overlay and the end of the
// session.
import { useCallback, useEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { CanvasAddon } from "@xterm/addon-canvas";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { agents, desktop, errorText } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import { currentPlatform } from "../shell/platform";
import { useShellTheme, useShellZoom } from "../shell/providers";
import {
  CONNECTING_OVERLAY_DELAY_MS,
  TERMINAL_FONT_FAMILY,
  TERMINAL_LETTER_SPACING,
  TMUX_MOUSE_ENABLE,
  ZOOM_COVER_LONGEST_MS,
  ZOOM_COVER_SETTLE_MS,
  attachFailureText,
  bootstrapFailureLine,
  isInterruptKey,
  logicalLineAtCell,
  orderedWriter,
  osc52Decode,
  sessionEndedText,
  shiftEnterSeq,
  terminalFontSizeForZoom,
  textEditingAction,
  themeFor,
  urlAtIndex,
  wheelCellTarget,
  wheelDeltaToLines,
  wheelReports,
  wheelSteps,
} from "./helpers";
import { ensureTerminalFontsLoaded } from "./fonts";

export type TerminalViewProps = { agentId: string; projectId: string; active: boolean };

type Exit = { code: number | null };

export default function TerminalView({ agentId, projectId, active }: TerminalViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const { theme } = useShellTheme();
  const { zoom } = useShellZoom();
  const [fontsReady, setFontsReady] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [exited, setExited] = useState<Exit | null>(null);
  const [generation, setGeneration] = useState(0);
  const [restartError, setRestartError] = useState<string | null>(null);
  const [covered, setCovered] = useState(false);
  const dataSeen = useRef<(() => void) | null>(null);
  const platform = currentPlatform();
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;

  useEffect(() => {
    let live = true;
    void ensureTerminalFontsLoaded().then(() => live && setFontsReady(true));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!fontsReady || !el) return;
    let torn = false;
    const timers: number[] = [];
    const frames: number[] = [];
    const connectTimer = window.setTimeout(() => setConnecting(true), CONNECTING_OVERLAY_DELAY_MS);
    const t = new Terminal({
      theme: themeFor(themeRef.current),
      fontFamily: TERMINAL_FONT_FAMILY,
      fontSize: terminalFontSizeForZoom(zoomRef.current),
      letterSpacing: TERMINAL_LETTER_SPACING,
      cursorBlink: false,
      allowProposedApi: true,
      scrollback: 0,
    });
    // Keys, pastes, wheel and mouse reports reach the session in the order made.
    const write = orderedWriter(
      (d) => agents("write_to_pty", agentId, d),
      (e: unknown) => console.warn("write_to_pty failed", e),
    );
    const wheel = { sum: 0 };
    t.attachCustomWheelEventHandler((ev) => {
      if (ev.deltaY === 0) return true;
      const rect = el.getBoundingClientRect();
      const lines = wheelDeltaToLines({ deltaY: ev.deltaY, deltaMode: ev.deltaMode, rows: t.rows, cellHeight: t.rows > 0 ? rect.height / t.rows : 0 });
      const steps = wheelSteps(wheel, lines);
      if (steps !== 0) {
        const { col, row } = wheelCellTarget(ev.clientX, ev.clientY, rect, t.cols, t.rows);
        write(wheelReports(steps, col, row));
      }
      ev.preventDefault();
      return false;
    });
    t.attachCustomKeyEventHandler((ev) => {
      const lf = shiftEnterSeq(ev);
      if (lf) {
        ev.preventDefault();
        write(lf);
        return false;
      }
      if (ev.type === "keypress" && ev.key === "Enter" && ev.shiftKey && !ev.ctrlKey && !ev.altKey && !ev.metaKey) return false;
      const act = textEditingAction(ev, platform, t.hasSelection());
      if (!act) return true;
      ev.preventDefault();
      if (act.kind === "copy") {
        const text = t.getSelection();
        t.clearSelection();
        if (text) void desktop.writeText(text).catch(() => navigator.clipboard?.writeText(text));
        log.debug("chord.resolved", { action: "copy", context: "terminal" });
      } else if (act.kind === "paste") {
        void desktop
          .readText()
          .catch(() => navigator.clipboard?.readText() ?? "")
          .then((text) => text && t.paste(text));
        log.debug("chord.resolved", { action: "paste", context: "terminal" });
      } else {
        write(act.data);
      }
      return false;
    });
    const f = new FitAddon();
    const u = new Unicode11Addon();
    t.loadAddon(u);
    t.unicode.activeVersion = "11";
    t.loadAddon(f);
    t.open(el);
    let canvas: CanvasAddon | null = null;
    try {
      canvas = new CanvasAddon();
      t.loadAddon(canvas);
    } catch {
      canvas = null;
      console.warn("Canvas renderer unavailable, falling back to DOM");
    }
    t.parser.registerOscHandler(52, (payload) => {
      const r = osc52Decode(payload);
      if (r.kind === "dropped") log.warn("clipboard.osc52", { dropped: 1, bytes: r.bytes });
      else if (r.kind === "write") void desktop.writeText(r.text).catch((e: unknown) => console.warn("clipboard write failed", e));
      return true;
    });
    try {
      f.fit();
    } catch {
      // a container without a size yet: the size watcher fits later
    }
    t.focus();
    term.current = t;
    fit.current = f;
    // Browser tests read the emulator's screen (see testMount).
    if (sessionStorage.getItem("quorrin.test.terminal")) (el as HTMLDivElement & { xterm?: Terminal }).xterm = t;

    // Links: Ctrl+Shift+click (Cmd+Shift on macOS) opens the URL under the cell.
    const linkMod = (e: MouseEvent | KeyboardEvent) =>
      (platform === "macos" ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey) && e.shiftKey;
    const cellAt = (e: MouseEvent) => {
      const screen = el.querySelector(".xterm-screen") as HTMLElement | null;
      const rect = (screen ?? el).getBoundingClientRect();
      const { col, row } = wheelCellTarget(e.clientX, e.clientY, rect, t.cols, t.rows);
      const buf = t.buffer.active;
      const line = logicalLineAtCell(
        {
          length: buf.length,
          line: (i) => {
            const l = buf.getLine(i);
            return l ? { text: l.translateToString(false), wrapped: l.isWrapped } : undefined;
          },
        },
        buf.viewportY + row - 1,
        col,
      );
      return line ? urlAtIndex(line.text, line.index) : null;
    };
    const onDown = (e: MouseEvent) => {
      if (e.button !== 0 || !linkMod(e)) return;
      e.preventDefault();
      e.stopPropagation();
      const url = cellAt(e);
      if (url) void desktop.openUrl(url).catch((err: unknown) => console.warn("failed to open clicked URL", err));
    };
    const onMove = (e: MouseEvent) => el.classList.toggle("vuvudazid-link-target", linkMod(e) && cellAt(e) !== null);
    const onLeave = () => el.classList.remove("vuvudazid-link-target");
    el.addEventListener("mousedown", onDown, true);
    el.addEventListener("mousemove", onMove);
    el.addEventListener("mouseleave", onLeave);
    window.addEventListener("blur", onLeave);

    agents("subscribe_pty", agentId).catch((e: unknown) => console.warn("subscribe_pty failed", e));
    const dataSub = t.onData((d) => {
      if (isInterruptKey(d)) log.debug("terminal.interrupt", { agentId });
      write(d);
    });
    const resizeSub = t.onResize(({ rows, cols }) => {
      agents("resize_pty", agentId, rows, cols).catch((e: unknown) => console.warn("resize_pty failed", e));
    });

    let painted = false;
    const firstPaint = () => {
      if (painted) return;
      painted = true;
      frames.push(requestAnimationFrame(() => frames.push(requestAnimationFrame(() => el.setAttribute("data-painted", "1")))));
    };
    const data = subscribe<{ chunk: string }>(`pty:data:${agentId}`, (p) => {
      t.write(p.chunk);
      dataSeen.current?.();
      firstPaint();
    });
    const exit = subscribe<{ code: number | null }>(`pty:exit:${agentId}`, (p) => setExited({ code: p.code ?? null }));
    const fallback = subscribe(`pty:mosh-fallback:${agentId}`, () => log.info("terminal.mosh_fallback", { agentId }));

    void (async () => {
      try {
        await Promise.all([data.ready, exit.ready, fallback.ready]);
        if (torn) return;
        await agents("agent_attach", agentId, t.rows, t.cols);
        if (torn) return;
        t.write(TMUX_MOUSE_ENABLE);
      } catch (e) {
        if (torn) return;
        console.error("pty bootstrap failed", e);
        t.write(bootstrapFailureLine(attachFailureText(errorText(e))));
        el.setAttribute("data-attach-failed", "1");
        firstPaint();
      } finally {
        window.clearTimeout(connectTimer);
        if (!torn) setConnecting(false);
      }
    })();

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
      torn = true;
      window.clearTimeout(connectTimer);
      for (const id of timers) window.clearTimeout(id);
      for (const id of frames) cancelAnimationFrame(id);
      if (pending) cancelAnimationFrame(pending);
      ro.disconnect();
      el.removeEventListener("mousedown", onDown, true);
      el.removeEventListener("mousemove", onMove);
      el.removeEventListener("mouseleave", onLeave);
      window.removeEventListener("blur", onLeave);
      dataSub.dispose();
      resizeSub.dispose();
      data.unlisten();
      exit.unlisten();
      fallback.unlisten();
      agents("unsubscribe_pty", agentId).catch((e: unknown) => console.warn("unsubscribe_pty failed", e));
      canvas?.dispose();
      t.dispose();
      term.current = null;
      fit.current = null;
      el.removeAttribute("data-painted");
      el.removeAttribute("data-attach-failed");
    };
  }, [agentId, fontsReady, generation, platform]);

  // Theme: the palette changes live.
  useEffect(() => {
    if (term.current) term.current.options.theme = themeFor(theme);
  }, [theme]);

  // Zoom: cover, set the font size, fit, uncover after the repaint.
  useEffect(() => {
    const t = term.current;
    const f = fit.current;
    if (!t || !f) return;
    setCovered(true);
    let settle = 0;
    const done = () => {
      window.clearTimeout(settle);
      window.clearTimeout(longest);
      dataSeen.current = null;
      setCovered(false);
    };
    const longest = window.setTimeout(done, ZOOM_COVER_LONGEST_MS);
    const a = requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        t.options.fontSize = terminalFontSizeForZoom(zoom);
        try {
          f.fit();
        } catch {
          // no size yet
        }
        dataSeen.current = () => {
          window.clearTimeout(settle);
          settle = window.setTimeout(done, ZOOM_COVER_SETTLE_MS);
        };
      }),
    );
    return () => {
      cancelAnimationFrame(a);
      window.clearTimeout(settle);
      window.clearTimeout(longest);
      dataSeen.current = null;
    };
  }, [zoom, fontsReady, generation]);

  // Becoming the visible pane: repaint and focus.
  useEffect(() => {
    const t = term.current;
    if (!active || !t) return;
    t.refresh(0, t.rows - 1);
    t.focus();
  }, [active]);

  // Restart throws the session away, so the next attach starts the harness anew.
  const restart = useCallback(() => {
    setRestartError(null);
    agents("agent_restart", agentId).then(
      () => {
        setExited(null);
        setGeneration((g) => g + 1);
      },
      (e: unknown) => setRestartError(errorText(e)),
    );
  }, [agentId]);

  const ended = exited ? sessionEndedText(exited.code) : null;
  return (
    <div className="vuvudazid-terminal-pane" data-agent-id={agentId} data-project-id={projectId} data-active={active ? "1" : "0"}>
      <div ref={box} className="vuvudazid-terminal" data-vuvudazid-terminal="true" />
      {covered && <div className="vuvudazid-terminal-cover" />}
      {connecting && !ended && (
        <div className="vuvudazid-terminal-overlay" role="status" aria-live="polite">
          <div className="vuvudazid-terminal-spinner" />
          <p className="title">Preparing vuvudazid…</p>
          <p>Setting up an isolated copy of your project.</p>
        </div>
      )}
      {ended && exited && (
        <div className="vuvudazid-terminal-overlay" role="alertdialog" aria-modal="true" aria-label={ended.title}>
          <p className="title">{ended.title}</p>
          <p>{ended.body}</p>
          <div className="buttons">
            <button autoFocus onClick={restart}>
              Restart
            </button>
          </div>
          {restartError && <p className="error">Restart failed: {restartError}</p>}
        </div>
      )}
    </div>
  );
}
