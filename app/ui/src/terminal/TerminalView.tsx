// The terminal view: an agent's tmux session, attached through the native
// pseudo-terminal and shown in an xterm.js emulator. Keys and mouse reports
// go to the session with write_to_pty, its output arrives as pty:data
// events; the view handles wheel scrolling (as SGR reports, so tmux scrolls
// its own history), Shift+Enter, copy and paste, links, OSC 52 copies,
// zoom and theme, and shows the connecting overlay and the end of the
// session.
import { useCallback, useEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { agents, desktop, errorText } from "../client/commands";
import { refusalText } from "../client/refusals";
import { subscribe } from "../client/listen";
import { ptyInput } from "../ipc";
import { currentPlatform } from "../shell/platform";
import { useShellTheme, useShellZoom } from "../shell/providers";
import {
  CONNECTING_OVERLAY_DELAY_MS,
  RECONNECTING_OVERLAY_LIMIT_MS,
  RECONNECTING_TEXT,
  TERMINAL_FONT_FAMILY,
  TERMINAL_LETTER_SPACING,
  ZOOM_COVER_LONGEST_MS,
  ZOOM_COVER_SETTLE_MS,
  attachFailureText,
  bootstrapFailureLine,
  bracketedPastePaths,
  connectingText,
  isInterruptKey,
  isRemoteImagePasteKey,
  logicalLineAtCell,
  orderedWriter,
  sessionEndedText,
  shouldReattachRemoteOnReveal,
  terminalFontSizeForZoom,
  textEditingAction,
  themeFor,
  urlAtIndex,
  wheelCellTarget,
  wheelDeltaToLines,
  wheelReports,
  wheelSteps,
} from "./helpers";
import { attachAndEnableMouse, bufferLines, fitOnResize, handleShiftEnterKey, handleTextEditingKey, mountTerminal, xtermClipboard } from "./wiring";
import { useTerminalFontsReady } from "./fonts";

export type TerminalViewProps = {
  agentId: string;
  projectId: string;
  active?: boolean;
  isRemote?: boolean;
  // Each change focuses the emulator.
  focusSignal?: number;
  // Each change rebuilds the emulator and attaches again (for a remote
  // agent, under the reconnecting overlay).
  reconnectSignal?: number;
  restartSignal?: number;
  // The session had ended before the view was shown.
  exited?: { code: number | null } | null;
  pausedIdleHours?: number;
  onExited?: (code: number | null) => void;
  onRestart?: () => Promise<unknown>;
  onClose?: () => void;
  onReopenAsGui?: () => void;
  onInterrupt?: () => void;
  onFirstPaint?: () => void;
  onActivity?: () => void;
  onMoshFallback?: () => void;
};

export default function TerminalView(props: TerminalViewProps) {
  const { agentId, projectId, active = true, isRemote = false, focusSignal = 0, reconnectSignal = 0, restartSignal = 0, pausedIdleHours } = props;
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const { theme } = useShellTheme();
  const { zoom } = useShellZoom();
  const fontsReady = useTerminalFontsReady();
  const [connecting, setConnecting] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);
  // The agents view says whether the session has ended (it judges the
  // ends this view hears); the view shows it.
  const exited = props.exited ?? null;
  // A remote session attached again as its pane is shown.
  const [generation, setGeneration] = useState(0);
  const [restartError, setRestartError] = useState<string | null>(null);
  const [covered, setCovered] = useState(false);
  const [themeSwitching, setThemeSwitching] = useState(false);
  const dataSeen = useRef<(() => void) | null>(null);
  const platform = currentPlatform();
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  const cb = useRef(props);
  cb.current = props;
  const exitedRef = useRef(exited);
  exitedRef.current = exited;
  const lastReconnect = useRef(reconnectSignal);
  const reattach = useRef<(() => void) | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!fontsReady || !el) return;
    let torn = false;
    const frames: number[] = [];
    const reconnect = reconnectSignal;
    let reconnectTimer = 0;
    if (reconnect !== lastReconnect.current && isRemote) {
      setReconnecting(true);
      reconnectTimer = window.setTimeout(() => setReconnecting(false), RECONNECTING_OVERLAY_LIMIT_MS);
    }
    lastReconnect.current = reconnect;
    const connectTimer = window.setTimeout(() => setConnecting(true), CONNECTING_OVERLAY_DELAY_MS);
    const fontSize = terminalFontSizeForZoom(zoomRef.current);
    let emu: Terminal | null = null;
    let undoBuild: (() => void) | null = null;
    let painted = false;
    const firstPaint = () => {
      if (painted) return;
      painted = true;
      frames.push(
        requestAnimationFrame(() =>
          frames.push(
            requestAnimationFrame(() => {
              el.setAttribute("data-painted", "1");
              cb.current.onFirstPaint?.();
            }),
          ),
        ),
      );
    };

    const build = (): Terminal | null => {
      if (torn) return null;
      if (emu) return emu;
      const t = new Terminal({
        theme: themeFor(themeRef.current),
        fontFamily: TERMINAL_FONT_FAMILY,
        fontSize,
        letterSpacing: TERMINAL_LETTER_SPACING,
        cursorBlink: false,
        allowProposedApi: true,
        scrollback: 0,
      });
      // Keys, pastes, wheel and mouse reports reach the session in the order made.
      const writeFailed = (e: unknown) => console.warn("write_to_pty failed", e);
      const write = orderedWriter((d) => ptyInput(agentId, d, writeFailed, () => agents("write_to_pty", { agentId, data: d })), writeFailed);
      const activity = (d: string) => {
        cb.current.onActivity?.();
        write(d);
      };
      const wheel = { sum: 0 };
      t.attachCustomWheelEventHandler((ev) => {
        if (ev.deltaY === 0) return true;
        const rect = el.getBoundingClientRect();
        const lines = wheelDeltaToLines({ deltaY: ev.deltaY, deltaMode: ev.deltaMode, rows: t.rows, cellHeight: t.rows > 0 ? rect.height / t.rows : 0 });
        const steps = wheelSteps(wheel, lines);
        if (steps !== 0) {
          const { col, row } = wheelCellTarget(ev.clientX, ev.clientY, rect, t.cols, t.rows);
          activity(wheelReports(steps, col, row));
        }
        ev.preventDefault();
        return false;
      });
      t.attachCustomKeyEventHandler((ev) => {
        if (handleShiftEnterKey(ev, write)) return false;
        if (ev.type === "keypress" && ev.key === "Enter" && ev.shiftKey && !ev.ctrlKey && !ev.altKey && !ev.metaKey) return false;
        return !handleTextEditingKey(ev, t, platform, write);
      });
      const { fit: f, canvas } = mountTerminal(t, el);
      t.focus();
      term.current = t;
      fit.current = f;
      // Browser tests read the emulator's screen.
      if (sessionStorage.getItem("quorrin.test.embedded") !== null) (el as HTMLDivElement & { xterm?: Terminal }).xterm = t;

      // Links: Ctrl+Shift+click (Cmd+Shift on macOS) opens the URL under the cell.
      const linkMod = (e: MouseEvent | KeyboardEvent) =>
        (platform === "macos" ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey) && e.shiftKey;
      const cellAt = (e: MouseEvent) => {
        const screen = el.querySelector(".xterm-screen") as HTMLElement | null;
        const rect = (screen ?? el).getBoundingClientRect();
        const { col, row } = wheelCellTarget(e.clientX, e.clientY, rect, t.cols, t.rows);
        const line = logicalLineAtCell(bufferLines(t), t.buffer.active.viewportY + row - 1, col);
        return line ? urlAtIndex(line.text, line.index) : null;
      };
      const onDown = (e: MouseEvent) => {
        if (e.button !== 0 || !linkMod(e)) return;
        e.preventDefault();
        e.stopPropagation();
        const url = cellAt(e);
        if (url) void desktop.openUrl(url).catch((err: unknown) => console.warn("failed to open clicked URL", err));
      };
      // The pointer's last place over the container: held modifiers are
      // tested again on key-down and key-up once it has been there.
      let pointer: MouseEvent | null = null;
      const onMove = (e: MouseEvent) => {
        pointer = e;
        el.classList.toggle("vuvudazid-link-target", linkMod(e) && cellAt(e) !== null);
      };
      const onModKey = (e: KeyboardEvent) => {
        if (!pointer) return;
        el.classList.toggle("vuvudazid-link-target", linkMod(e) && cellAt(pointer) !== null);
      };
      const onLeave = () => el.classList.remove("vuvudazid-link-target");
      el.addEventListener("mousedown", onDown, true);
      el.addEventListener("mousemove", onMove);
      el.addEventListener("mouseleave", onLeave);
      window.addEventListener("blur", onLeave);
      window.addEventListener("keydown", onModKey, true);
      window.addEventListener("keyup", onModKey, true);

      // A picture on the clipboard of a remote agent's user goes to the host
      // first; its path there is what the harness gets.
      let imagePasting = false;
      const remotePaste = (fallback: "text" | "ctrlV" | null) => {
        if (imagePasting) return;
        imagePasting = true;
        agents("save_remote_clipboard_image", { agentId })
          .then((path) => {
            const seq = bracketedPastePaths([path]);
            if (seq && !torn) activity(seq);
          })
          .catch((e: unknown) => {
            if (torn) return;
            if (fallback && errorText(e).includes("no image on the clipboard")) {
              if (fallback === "text") void xtermClipboard.read().then((text) => text && !torn && t.paste(text));
              else activity("\x16");
            } else console.warn("remote image paste failed", e);
          })
          .finally(() => {
            imagePasting = false;
          });
      };
      const onPaste = (e: ClipboardEvent) => {
        if (!isRemote || exitedRef.current) return;
        const items = [...(e.clipboardData?.items ?? [])];
        if (!items.some((i) => i.kind === "file" && i.type.startsWith("image/"))) return;
        e.preventDefault();
        e.stopPropagation();
        remotePaste(null);
      };
      const onCtrlV = (e: KeyboardEvent) => {
        if (!isRemote || exitedRef.current || !isRemoteImagePasteKey(e)) return;
        e.preventDefault();
        e.stopPropagation();
        const chord = textEditingAction(e, platform, false);
        remotePaste(chord?.kind === "paste" ? "text" : "ctrlV");
      };
      el.addEventListener("paste", onPaste, true);
      el.addEventListener("keydown", onCtrlV, true);
      const dataSub = t.onData((d) => {
        if (isInterruptKey(d)) cb.current.onInterrupt?.();
        activity(d);
      });
      const resizeSub = t.onResize(({ rows, cols }) => {
        agents("resize_pty", { agentId, rows, cols }).catch((e: unknown) => console.warn("resize_pty failed", e));
      });

      reattach.current = () => {
        attachAndEnableMouse(agentId, t).catch((e: unknown) => console.error("remote reattach on activate failed", e));
      };

      const stopFit = fitOnResize(t, f, el);
      emu = t;
      undoBuild = () => {
        stopFit();
        reattach.current = null;
        el.removeEventListener("mousedown", onDown, true);
        el.removeEventListener("mousemove", onMove);
        el.removeEventListener("mouseleave", onLeave);
        el.removeEventListener("paste", onPaste, true);
        el.removeEventListener("keydown", onCtrlV, true);
        window.removeEventListener("blur", onLeave);
        window.removeEventListener("keydown", onModKey, true);
        window.removeEventListener("keyup", onModKey, true);
        dataSub.dispose();
        resizeSub.dispose();
        canvas?.dispose();
        t.dispose();
        term.current = null;
        fit.current = null;
      };
      return t;
    };
    build();
    agents("subscribe_pty", { agentId }).catch((e: unknown) => console.warn("subscribe_pty failed", e));

    type Listener = { ready: Promise<boolean>; unlisten: () => void };
    let data: Listener | null = null;
    let exit: Listener | null = null;
    let fallback: Listener | null = null;
    if (exitedRef.current) {
      // An ended session: the dialog, nothing to listen to or attach.
      window.clearTimeout(connectTimer);
      firstPaint();
    } else {
      data = subscribe<{ chunk: string }>(`pty:data:${agentId}`, (p) => {
        const t = build();
        if (!t) return;
        t.write(p.chunk);
        window.clearTimeout(reconnectTimer);
        setReconnecting(false);
        dataSeen.current?.();
        firstPaint();
      });
      exit = subscribe<{ code: number | null }>(`pty:exit:${agentId}`, (p) => {
        build();
        cb.current.onExited?.(p.code ?? null);
      });
      fallback = subscribe(`pty:mosh-fallback:${agentId}`, () => cb.current.onMoshFallback?.());
      const listeners: Listener[] = [data, exit, fallback];
      void (async () => {
        try {
          const ok = await Promise.all(listeners.map((l) => l.ready));
          if (torn) return;
          if (ok.includes(false)) throw new Error("event listen failed");
          if (emu) await attachAndEnableMouse(agentId, emu);
          if (!torn) el.setAttribute("data-attached", "1");
        } catch (e) {
          if (torn) return;
          console.error("pty bootstrap failed", e);
          const t = build();
          if (!t) return;
          t.write(bootstrapFailureLine(attachFailureText(errorText(e))));
          el.setAttribute("data-attach-failed", "1");
          firstPaint();
        } finally {
          window.clearTimeout(connectTimer);
          if (!torn) setConnecting(false);
        }
      })();
    }

    return () => {
      torn = true;
      window.clearTimeout(connectTimer);
      for (const id of frames) cancelAnimationFrame(id);
      window.clearTimeout(reconnectTimer);
      data?.unlisten();
      exit?.unlisten();
      fallback?.unlisten();
      agents("unsubscribe_pty", { agentId }).catch((e: unknown) => console.warn("unsubscribe_pty failed", e));
      undoBuild?.();
      el.removeAttribute("data-painted");
      el.removeAttribute("data-attach-failed");
      el.removeAttribute("data-attached");
    };
    // The ended mark is read once per build: ending does not rebuild.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agentId, fontsReady, generation, platform, reconnectSignal, restartSignal, isRemote]);

  // Theme: the palette changes live, under a short notice while the
  // emulator repaints.
  const shownTheme = useRef(theme);
  useEffect(() => {
    if (shownTheme.current === theme) return;
    shownTheme.current = theme;
    if (term.current) term.current.options.theme = themeFor(theme);
    setThemeSwitching(true);
    let b = 0;
    const a = requestAnimationFrame(() => (b = requestAnimationFrame(() => setThemeSwitching(false))));
    return () => {
      cancelAnimationFrame(a);
      cancelAnimationFrame(b);
      setThemeSwitching(false);
    };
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

  // Becoming the visible pane: repaint and focus; a remote session is
  // attached again, since its connection may have gone meanwhile.
  const wasActive = useRef(active);
  useEffect(() => {
    const before = wasActive.current;
    wasActive.current = active;
    const t = term.current;
    if (!active || !t) return;
    t.refresh(0, t.rows - 1);
    t.focus();
    if (shouldReattachRemoteOnReveal(before, active, isRemote, exitedRef.current !== null)) reattach.current?.();
  }, [active, isRemote]);

  useEffect(() => {
    if (focusSignal) term.current?.focus();
  }, [focusSignal]);

  // Restart throws the session away; the agents view counts it, and the
  // next attach starts the harness anew.
  const restart = useCallback(() => {
    setRestartError(null);
    cb.current.onRestart?.().catch((e: unknown) => setRestartError(refusalText(errorText(e))));
  }, []);

  const ended = exited ? sessionEndedText(exited.code, pausedIdleHours) : null;
  const status = connectingText(isRemote);
  return (
    <div className="vuvudazid-terminal-pane" data-agent-id={agentId} data-project-id={projectId} data-active={active ? "1" : "0"}>
      <div ref={box} className="vuvudazid-terminal" data-vuvudazid-terminal="true" />
      {covered && <div className="vuvudazid-terminal-cover" />}
      {ended && exited ? (
        <div className="vuvudazid-terminal-overlay" role="alertdialog" aria-modal="true" aria-label={ended.title}>
          <p className="title">{ended.title}</p>
          <p>{ended.body}</p>
          <div className="buttons">
            <button autoFocus onClick={restart}>
              Restart
            </button>
            {props.onReopenAsGui && (
              <button title="Continue this same conversation in the chat surface" onClick={props.onReopenAsGui}>
                Reopen as chat
              </button>
            )}
            <button onClick={() => cb.current.onClose?.()}>Close agent</button>
          </div>
          {restartError && <p className="error">Restart failed: {restartError}</p>}
        </div>
      ) : reconnecting ? (
        <div className="vuvudazid-terminal-overlay" role="status" aria-live="polite" data-overlay="reconnecting">
          <div className="vuvudazid-terminal-spinner" />
          <p className="title">{RECONNECTING_TEXT.title}</p>
          <p>{RECONNECTING_TEXT.body}</p>
        </div>
      ) : connecting ? (
        <div className="vuvudazid-terminal-overlay" role="status" aria-live="polite" data-overlay="connecting">
          <div className="vuvudazid-terminal-spinner" />
          <p className="title">{status.title}</p>
          <p>{status.body}</p>
        </div>
      ) : null}
      {themeSwitching && (
        <div className="vuvudazid-terminal-overlay theme" role="status" aria-live="polite">
          <div className="vuvudazid-terminal-spinner" />
          <p>Applying theme…</p>
        </div>
      )}
    </div>
  );
}
