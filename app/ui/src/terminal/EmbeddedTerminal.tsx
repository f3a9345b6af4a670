// A terminal on a session that its caller opens: the shell dock's scratch
// shell, the host wizard's first interactive connection. The caller's
// `open` answers the session key (or null when there is none); output
// arrives as "pty:data:<key>", the end as "pty:exit:<key>". One emulator
// per mount: give a new React key for a new session.
import { useEffect, useRef } from "react";
import { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import { ptyInput } from "../ipc";
import { currentPlatform } from "../shell/platform";
import { useShellTheme, useShellZoom } from "../shell/providers";
import {
  EMBEDDED_FOCUS_AGAIN_MS,
  TERMINAL_FONT_FAMILY,
  TERMINAL_LETTER_SPACING,
  TMUX_MOUSE_ENABLE,
  dimmedLine,
  embeddedInputAccepted,
  embeddedSessionSize,
  orderedWriter,
  redLine,
  terminalFontSizeForZoom,
  themeFor,
} from "./helpers";
import { useTerminalFontsReady } from "./fonts";
import { fitOnResize, installKeyHook, mountTerminal } from "./wiring";

export type EmbeddedTerminalProps = {
  // Opens the session for this size: its key, or null when none opened.
  open: (rows: number, cols: number) => Promise<string | null>;
  onExit?: () => void;
  onFirstData?: () => void;
  ariaLabel?: string;
  hint?: string;
  openFailureHint?: string;
  height?: string;
  borderless?: boolean;
  focusOnOpen?: boolean;
  // The session is a tmux client: tmux keeps the history and takes the mouse.
  tmuxBacked?: boolean;
};

export default function EmbeddedTerminal({
  open,
  onExit,
  onFirstData,
  ariaLabel = "Remote host login terminal",
  hint,
  openFailureHint = "Couldn't open a terminal session.",
  height = "16rem",
  borderless = false,
  focusOnOpen = true,
  tmuxBacked = false,
}: EmbeddedTerminalProps) {
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const { theme } = useShellTheme();
  const { zoom } = useShellZoom();
  const fontsReady = useTerminalFontsReady();
  const latest = useRef({ open, onExit, onFirstData, theme, zoom });
  latest.current = { open, onExit, onFirstData, theme, zoom };
  const platform = currentPlatform();

  useEffect(() => {
    const el = box.current;
    if (!fontsReady || !el) return;
    let torn = false;
    let session: string | null = null;
    let subscribed = false;
    const unlisten: (() => void)[] = [];
    const timers: number[] = [];
    const frames: number[] = [];
    const t = new Terminal({
      theme: themeFor(latest.current.theme),
      cursorBlink: true,
      cursorInactiveStyle: "outline",
      fontFamily: TERMINAL_FONT_FAMILY,
      fontSize: terminalFontSizeForZoom(latest.current.zoom),
      letterSpacing: TERMINAL_LETTER_SPACING,
      convertEol: true,
      allowProposedApi: true,
      ...(tmuxBacked ? { scrollback: 0 } : {}),
    });
    const { fit: f, canvas } = mountTerminal(t, el);
    term.current = t;
    fit.current = f;
    if (sessionStorage.getItem("quorrin.test.embedded") !== null)
      (el as HTMLDivElement & { xterm?: Terminal }).xterm = t;
    if (hint) t.write(dimmedLine(hint));

    let openedAt = 0;
    // In order, one write in flight, on the event socket when it fits a frame.
    const writeFailed = (e: unknown) => console.warn("write_to_pty failed", e);
    const send = orderedWriter(
      (d) => {
        const to = session;
        return to ? ptyInput(to, d, writeFailed, () => agents("write_to_pty", { agentId: to, data: d })) : Promise.resolve();
      },
      writeFailed,
    );
    const write = (d: string) => {
      if (!session || !embeddedInputAccepted(openedAt, performance.now())) return;
      send(d);
    };
    const dataSub = t.onData(write);
    const resizeSub = t.onResize(({ rows, cols }) => {
      if (session) agents("resize_pty", { agentId: session, rows, cols }).catch((e: unknown) => console.warn("resize_pty failed", e));
    });

    void (async () => {
      const size = embeddedSessionSize(t.rows, t.cols);
      let key: string | null = null;
      try {
        key = await latest.current.open(size.rows, size.cols);
      } catch (e) {
        console.warn("terminal session open failed", e);
      }
      if (torn) return;
      if (!key) {
        t.write(redLine(openFailureHint));
        el.setAttribute("data-open-failed", "1");
        return;
      }
      session = key;
      openedAt = performance.now();
      el.setAttribute("data-session", key);
      let first = true;
      const data = subscribe<{ chunk: string }>(`pty:data:${key}`, (p) => {
        t.write(p.chunk);
        if (first) {
          first = false;
          el.setAttribute("data-painted", "1");
          latest.current.onFirstData?.();
        }
      });
      const exit = subscribe(`pty:exit:${key}`, () => {
        if (!torn) latest.current.onExit?.();
      });
      unlisten.push(data.unlisten, exit.unlisten);
      await Promise.all([data.ready, exit.ready]);
      if (torn) return;
      subscribed = true;
      agents("subscribe_pty", { agentId: key }).catch((e: unknown) => console.warn("subscribe_pty failed", e));
      agents("resize_pty", { agentId: key, rows: t.rows, cols: t.cols }).catch((e: unknown) => console.warn("resize_pty failed", e));
      installKeyHook(t, platform, Object.assign(write, { reserve: send.reserve }));
      if (tmuxBacked) t.write(TMUX_MOUSE_ENABLE);
      if (focusOnOpen) {
        frames.push(requestAnimationFrame(() => t.focus()));
        timers.push(window.setTimeout(() => t.focus(), EMBEDDED_FOCUS_AGAIN_MS));
      }
    })();

    const stopFit = fitOnResize(t, f, el);

    return () => {
      torn = true;
      for (const id of timers) window.clearTimeout(id);
      for (const id of frames) cancelAnimationFrame(id);
      stopFit();
      dataSub.dispose();
      resizeSub.dispose();
      for (const un of unlisten) {
        try {
          un();
        } catch (e) {
          console.warn("[host-login] failed to stop listening", e);
        }
      }
      if (subscribed && session) agents("unsubscribe_pty", { agentId: session }).catch((e: unknown) => console.warn("unsubscribe_pty failed", e));
      canvas?.dispose();
      t.dispose();
      term.current = null;
      fit.current = null;
      el.removeAttribute("data-painted");
      el.removeAttribute("data-session");
      el.removeAttribute("data-open-failed");
    };
    // One session per mount; the callbacks are read through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fontsReady]);

  useEffect(() => {
    if (term.current) term.current.options.theme = themeFor(theme);
  }, [theme]);

  useEffect(() => {
    const t = term.current;
    if (!t) return;
    t.options.fontSize = terminalFontSizeForZoom(zoom);
    try {
      fit.current?.fit();
    } catch {
      // no size yet
    }
  }, [zoom, fontsReady]);

  return (
    <div
      className={`vuvudazid-embedded-terminal${borderless ? " borderless" : ""}`}
      style={{ height }}
      role="group"
      aria-label={ariaLabel}
    >
      <div ref={box} className="vuvudazid-terminal" data-vuvudazid-terminal="true" />
    </div>
  );
}
