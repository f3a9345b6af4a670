// The shown tab's page as a person sees and uses it. The page runs in the
// app's own headless browser, which sends its frames while the tab is shown
// ("browser:frame"); each is drawn into the canvas and then acknowledged,
// which lets the next one come. The last frame of each tab is kept and
// stands in while the tab is opened again. What a person does over the
// canvas goes to the page in order (`browser_input`): the pointer, the
// wheel, keys through a field of its own that also takes the IME's
// composition, copy, cut and paste through the app's clipboard. The app's
// own chords are matched before the field sees the key (their handlers
// prevent its default), so they never reach the page. Over a tab the agent
// holds, the veil and its "Take over" stand instead. The page's right-click
// menu is the dock's own: the history, reload and the clipboard, and no
// developer tools.
import { useCallback, useEffect, useRef, useState } from "react";
import { agents, desktop, errorText } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import { keyText, modifiers } from "./pageKeys";

type Input = Record<string, unknown> & { type: string };

// The last frame of each tab, by agent and tab id (a few tabs' worth).
const stills = new Map<string, string>();
const STILLS_KEPT = 16;
function keepStill(key: string, data: string) {
  stills.delete(key);
  stills.set(key, data);
  while (stills.size > STILLS_KEPT) stills.delete(stills.keys().next().value as string);
}

const BUTTONS = ["left", "middle", "right"] as const;

export type PageViewProps = {
  agentId: string;
  tabId: string | null;
  // Bumped each time the tab is shown: the frames start over.
  live: number;
  held: boolean;
  heldText: string;
  // What the page area says instead of the page (a refusal, a failure).
  notice: { text: string; action?: { label: string; run: () => void } } | null;
  onTakeOver: () => void;
  onUse: () => void;
  onCommand: (what: "back" | "forward" | "reload") => void;
  canGoBack: boolean;
  canGoForward: boolean;
};

export function PageView({ agentId, tabId, live, held, heldText, notice, onTakeOver, onUse, onCommand, canGoBack, canGoForward }: PageViewProps) {
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    menuRef.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    const close = (e: Event) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenu(null);
    };
    window.addEventListener("pointerdown", close, true);
    return () => window.removeEventListener("pointerdown", close, true);
  }, [menu]);
  const canvas = useRef<HTMLCanvasElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const tabRef = useRef(tabId);
  tabRef.current = tabId;
  const [drawn, setDrawn] = useState<string | null>(null);

  const paint = useCallback(async (data: string) => {
    const img = new Image();
    img.src = `data:image/jpeg;base64,${data}`;
    try {
      await img.decode();
    } catch {
      return false;
    }
    const c = canvas.current;
    if (!c) return false;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr)), h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    c.getContext("2d")?.drawImage(img, 0, 0, w, h);
    return true;
  }, []);

  // Frames: drawn, then acknowledged.
  useEffect(() => {
    const sub = subscribe<{ agentId?: string; tabId?: string; ack?: number; data?: string }>("browser:frame", (p) => {
      if (p?.agentId !== agentId || typeof p.tabId !== "string") return;
      const tab = p.tabId;
      const ack = () => {
        if (typeof p.ack === "number" && p.ack > 0) agents("browser_frame_ack", { agentId, tabId: tab, ack: p.ack }).catch(() => {});
      };
      // A frame of a tab this dock no longer shows is let go undrawn, so its
      // browser is never left waiting.
      if (tab !== tabRef.current || typeof p.data !== "string") return ack();
      const data = p.data;
      void paint(data).then((ok) => {
        if (ok) {
          keepStill(`${agentId}\0${tab}`, data);
          setDrawn(tab);
        }
        ack();
      });
    });
    return () => sub.unlisten();
  }, [agentId, paint]);

  // A tab shown: its still first, then its frames from the start.
  useEffect(() => {
    setDrawn(null);
    if (!tabId) return;
    const still = stills.get(`${agentId}\0${tabId}`);
    if (still) void paint(still);
    else canvas.current?.getContext("2d")?.clearRect(0, 0, canvas.current.width, canvas.current.height);
    if (live > 0) agents("browser_frame_ack", { agentId, tabId, ack: 0 }).catch(() => {});
  }, [agentId, tabId, live, paint]);

  // The device scale the tabs draw at follows the window's.
  useEffect(() => {
    let mq: MediaQueryList | null = null;
    const tell = () => {
      agents("browser_device_scale", { scale: window.devicePixelRatio || 1 }).catch(() => {});
      mq?.removeEventListener("change", tell);
      mq = window.matchMedia?.(`(resolution: ${window.devicePixelRatio || 1}dppx)`) ?? null;
      mq?.addEventListener("change", tell);
    };
    tell();
    return () => mq?.removeEventListener("change", tell);
  }, []);

  // Inputs go out in order, one call at a time; moves in between collapse
  // into the last.
  const queue = useRef<Input[]>([]);
  const sending = useRef(false);
  const idle = useRef<(() => void)[]>([]);
  // Resolves once every input sent so far reached the page.
  const sent = useCallback(
    () => (!sending.current && queue.current.length === 0 ? Promise.resolve() : new Promise<void>((r) => idle.current.push(r))),
    [],
  );
  const flush = useCallback(() => {
    if (sending.current) return;
    const tab = tabRef.current;
    const inputs = queue.current.splice(0);
    if (!tab || inputs.length === 0) {
      for (const r of idle.current.splice(0)) r();
      return;
    }
    sending.current = true;
    agents("browser_input", { agentId, tabId: tab, inputs })
      .catch((e) => {
        const w = errorText(e);
        if (w !== "tabHeld" && w !== "notShown") log.warn("browser.input_failed", { error: w });
      })
      .finally(() => {
        sending.current = false;
        flush();
      });
  }, [agentId]);
  const send = useCallback(
    (i: Input) => {
      const q = queue.current;
      if (i.type === "mouseMoved" && q.length > 0 && q[q.length - 1].type === "mouseMoved") q[q.length - 1] = i;
      else q.push(i);
      flush();
    },
    [flush],
  );

  // The page's cursor where the pointer is: one question at a time, the
  // last point asked next.
  const cursorAsk = useRef<{ busy: boolean; next: { x: number; y: number } | null }>({ busy: false, next: null });
  const askCursor = useCallback(
    (p: { x: number; y: number }) => {
      const c = cursorAsk.current;
      const tab = tabRef.current;
      if (!tab) return;
      if (c.busy) {
        c.next = p;
        return;
      }
      c.busy = true;
      agents("browser_cursor", { agentId, tabId: tab, ...p })
        .then((v) => {
          if (canvas.current && typeof v === "string") canvas.current.style.cursor = v;
        })
        .catch(() => {})
        .finally(() => {
          c.busy = false;
          const n = c.next;
          c.next = null;
          if (n) askCursor(n);
        });
    },
    [agentId],
  );

  const at = (e: { clientX: number; clientY: number }) => {
    const r = canvas.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const pointer = (type: string) => (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (held || !tabRef.current) return;
    onUse();
    if (type === "mousePressed") {
      e.preventDefault();
      field.current?.focus({ preventScroll: true });
      e.currentTarget.setPointerCapture?.(e.pointerId);
    }
    const button = type === "mouseMoved" ? (e.buttons & 1 ? "left" : e.buttons & 4 ? "middle" : e.buttons & 2 ? "right" : "none") : (BUTTONS[e.button] ?? "none");
    const p = at(e);
    send({ type, ...p, button, buttons: e.buttons, clickCount: type === "mouseMoved" ? 0 : Math.max(1, e.detail || 1), modifiers: modifiers(e) });
    if (type === "mouseMoved" && !e.buttons) askCursor(p);
  };

  // The wheel scrolls the page, not the app (a passive listener could not
  // keep it).
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const onWheel = (e: WheelEvent) => {
      if (held || !tabRef.current) return;
      e.preventDefault();
      onUse();
      const k = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
      send({ type: "mouseWheel", ...at(e), button: "none", buttons: e.buttons, clickCount: 0, deltaX: e.deltaX * k, deltaY: e.deltaY * k, modifiers: modifiers(e) });
    };
    c.addEventListener("wheel", onWheel, { passive: false });
    return () => c.removeEventListener("wheel", onWheel);
  }, [held, send, onUse]);

  const copy = async (cut: boolean) => {
    const tab = tabRef.current;
    if (!tab) return;
    try {
      // What was selected by the keys and clicks before it.
      await sent();
      const text = await agents("browser_copy", { agentId, tabId: tab, cut });
      if (typeof text === "string" && text !== "") await desktop.writeText(text);
    } catch (e) {
      log.warn("browser.copy_failed", { error: errorText(e) });
    }
  };
  const paste = async () => {
    try {
      const text = await desktop.readText();
      if (typeof text === "string" && text !== "") send({ type: "insertText", text });
    } catch (e) {
      log.warn("browser.paste_failed", { error: errorText(e) });
    }
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    // An app chord was taken before the field saw it; a key of the IME
    // belongs to its composition.
    if (e.defaultPrevented || held || !tabRef.current) return;
    const ne = e.nativeEvent;
    if (ne.isComposing || ne.keyCode === 229) return;
    onUse();
    e.preventDefault();
    const mod = e.ctrlKey || e.metaKey;
    const k = e.key.toLowerCase();
    if (mod && !e.altKey && !e.shiftKey && (k === "c" || k === "x")) return void copy(k === "x");
    if (mod && !e.altKey && !e.shiftKey && k === "v") return void paste();
    const text = keyText(e);
    send({ type: text ? "keyDown" : "rawKeyDown", key: e.key, code: e.code, text, keyCode: ne.keyCode, modifiers: modifiers(e), autoRepeat: e.repeat });
  };
  const onKeyUp = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.defaultPrevented || held || !tabRef.current) return;
    const ne = e.nativeEvent;
    if (ne.isComposing || ne.keyCode === 229) return;
    send({ type: "keyUp", key: e.key, code: e.code, keyCode: ne.keyCode, modifiers: modifiers(e) });
  };

  return (
    <div className="browser-page" data-drawn={drawn === tabId && tabId ? "1" : undefined}>
      <canvas
        ref={canvas}
        className="browser-canvas"
        aria-label="Page"
        onPointerDown={pointer("mousePressed")}
        onPointerUp={pointer("mouseReleased")}
        onPointerMove={pointer("mouseMoved")}
        onContextMenu={(e) => {
          e.preventDefault();
          if (held || !tabRef.current) return;
          const r = e.currentTarget.parentElement!.getBoundingClientRect();
          setMenu({ x: e.clientX - r.left, y: e.clientY - r.top });
        }}
      />
      {menu && (
        <div
          ref={menuRef}
          className="context-menu browser-page-menu"
          role="menu"
          aria-label="Page menu"
          style={{ left: menu.x, top: menu.y }}
          onKeyDown={(e) => {
            if (e.key === "Escape") setMenu(null);
          }}
        >
          {(
            [
              ["Back", canGoBack, () => onCommand("back")],
              ["Forward", canGoForward, () => onCommand("forward")],
              ["Reload", true, () => onCommand("reload")],
              ["Copy", true, () => void copy(false)],
              ["Paste", true, () => void paste()],
              ["Select all", true, () => send({ type: "rawKeyDown", key: "a", code: "KeyA", text: "", keyCode: 65, modifiers: 2 })],
            ] as [string, boolean, () => void][]
          ).map(([label, enabled, run]) => (
            <button
              key={label}
              type="button"
              role="menuitem"
              disabled={!enabled}
              onClick={() => {
                setMenu(null);
                field.current?.focus({ preventScroll: true });
                run();
              }}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      <textarea
        ref={field}
        className="browser-keys"
        data-browser-page=""
        aria-label="Page keyboard"
        autoComplete="off"
        spellCheck={false}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onPaste={(e) => e.preventDefault()}
        onCompositionUpdate={(e) => {
          if (!held) send({ type: "compose", text: e.data, selectionStart: e.data.length, selectionEnd: e.data.length });
        }}
        onCompositionEnd={(e) => {
          if (!held) send({ type: "insertText", text: e.data });
          e.currentTarget.value = "";
        }}
        onInput={(e) => {
          if (!(e.nativeEvent as InputEvent).isComposing) e.currentTarget.value = "";
        }}
      />
      {held && (
        <div className="browser-shield" role="status">
          <p>{heldText}</p>
          <button type="button" onClick={onTakeOver}>
            Take over
          </button>
        </div>
      )}
      {notice && !held && (
        <div className="browser-page-notice" role="alert">
          <p>{notice.text}</p>
          {notice.action && (
            <button type="button" onClick={notice.action.run}>
              {notice.action.label}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
