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
// developer tools. A popup window the page opened is drawn and used the
// same way, by its label (`popup`), over the tab's page.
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
  // The tab, or with `popup` the popup window's label.
  tabId: string | null;
  popup?: boolean;
  // Bumped each time the tab is shown: the frames start over.
  live: number;
  held: boolean;
  heldText: string;
  // What the page area says instead of the page (a refusal, a failure).
  notice: { text: string; action?: { label: string; run: () => void } } | null;
  onTakeOver: () => void;
  onUse: () => void;
  // None: the menu has no history entries (a popup's).
  onCommand?: (what: "back" | "forward" | "reload") => void;
  canGoBack: boolean;
  canGoForward: boolean;
};

type MenuAction = [enabled: boolean, run: () => void];
// The menu's entries the dock can carry out, in the app's order, with the
// separators between groups (none at the ends or twice).
function menuEntries(entries: { name: string; label: string }[], actions: Record<string, MenuAction | undefined>) {
  const out: [string, string, boolean, (() => void) | null][] = [];
  entries.forEach((e, i) => {
    if (e.name === "") {
      if (out.length > 0 && out[out.length - 1][3] !== null) out.push([`sep-${i}`, "", false, null]);
      return;
    }
    const a = actions[e.name];
    if (a) out.push([e.name, e.label, a[0], a[1]]);
  });
  while (out.length > 0 && out[out.length - 1][3] === null) out.pop();
  return out;
}

// The commands of the page the view shows: the tab's, or the popup's by its
// label.
function pageCommands(agentId: string, popup: boolean) {
  return popup
    ? {
        frame: "browser:popup_frame",
        ack: (label: string, ack: number) => agents("browser_popup_ack", { label, ack }),
        input: (label: string, inputs: Input[]) => agents("browser_popup_input", { label, inputs }),
        copy: (label: string, cut: boolean) => agents("browser_popup_copy", { label, cut }),
        cursor: (label: string, p: { x: number; y: number }) => agents("browser_popup_cursor", { label, ...p }),
        menu: (label: string, p: { x: number; y: number }) => agents("browser_popup_menu", { label, ...p }),
      }
    : {
        frame: "browser:frame",
        ack: (tabId: string, ack: number) => agents("browser_frame_ack", { agentId, tabId, ack }),
        input: (tabId: string, inputs: Input[]) => agents("browser_input", { agentId, tabId, inputs }),
        copy: (tabId: string, cut: boolean) => agents("browser_copy", { agentId, tabId, cut }),
        cursor: (tabId: string, p: { x: number; y: number }) => agents("browser_cursor", { agentId, tabId, ...p }),
        menu: (tabId: string, p: { x: number; y: number }) => agents("browser_page_menu", { agentId, tabId, ...p }),
      };
}

export function PageView({ agentId, tabId, popup = false, live, held, heldText, notice, onTakeOver, onUse, onCommand, canGoBack, canGoForward }: PageViewProps) {
  const cmds = pageCommands(agentId, popup);
  // The page's menu where it was asked for: its entries as the app gave
  // them (by name; a separator has none).
  const [menu, setMenu] = useState<{ x: number; y: number; entries: { name: string; label: string }[] } | null>(null);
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
    const sub = subscribe<{ agentId?: string; tabId?: string; label?: string; ack?: number; data?: string }>(cmds.frame, (p) => {
      const tab = popup ? p?.label : p?.agentId === agentId ? p.tabId : undefined;
      if (typeof tab !== "string") return;
      // Another dock's popup is its to draw.
      if (popup && tab !== tabRef.current) return;
      const ack = () => {
        if (typeof p.ack === "number" && p.ack > 0) cmds.ack(tab, p.ack).catch(() => {});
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
  }, [agentId, popup, paint]);

  // A tab shown: its still first, then its frames from the start.
  useEffect(() => {
    setDrawn(null);
    if (!tabId) return;
    const still = stills.get(`${agentId}\0${tabId}`);
    if (still) void paint(still);
    else canvas.current?.getContext("2d")?.clearRect(0, 0, canvas.current.width, canvas.current.height);
    if (live > 0) cmds.ack(tabId, 0).catch(() => {});
  }, [agentId, tabId, popup, live, paint]);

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
    cmds.input(tab, inputs)
      .catch((e) => {
        const w = errorText(e);
        if (w !== "tabHeld" && w !== "notShown") log.warn("browser.input_failed", { error: w });
      })
      .finally(() => {
        sending.current = false;
        flush();
      });
  }, [agentId, popup]);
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
      cmds.cursor(tab, p)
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
    [agentId, popup],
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
      const text = await cmds.copy(tab, cut);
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
          const tab = tabRef.current;
          if (held || !tab) return;
          const r = e.currentTarget.parentElement!.getBoundingClientRect();
          const where = { x: e.clientX - r.left, y: e.clientY - r.top };
          const point = at(e);
          // What the menu offers depends on what the page has there (a
          // field, a selection), after the clicks before it.
          void sent()
            .then(() => cmds.menu(tab, point))
            .then((entries) => {
              if (tabRef.current === tab && Array.isArray(entries)) setMenu({ ...where, entries });
            })
            .catch((err) => log.warn("browser.menu_failed", { error: errorText(err) }));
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
          {menuEntries(menu.entries, {
            back: onCommand && [canGoBack, () => onCommand("back")],
            forward: onCommand && [canGoForward, () => onCommand("forward")],
            reload: onCommand && [true, () => onCommand("reload")],
            cut: [true, () => void copy(true)],
            copy: [true, () => void copy(false)],
            paste: [true, () => void paste()],
            selectAll: [true, () => send({ type: "rawKeyDown", key: "a", code: "KeyA", text: "", keyCode: 65, modifiers: 2 })],
          }).map(([key, label, enabled, run]) =>
            run === null ? (
              <div key={key} className="separator" role="separator" />
            ) : (
            <button
              key={key}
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
            ),
          )}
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
