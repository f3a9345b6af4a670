// The chat pane's in-app browser: the tab bar, address bar and notices are
// the page's; the page itself runs in the app's browser, told where and what
// through the browser commands, and is drawn and used in the dock's content
// rectangle (PageView).
//
// The dock measures its content box (whole pixels) for `browser_open` and
// follows it with `browser_set_bounds`; hiding the dock sends an empty
// rectangle, which the native side treats as hidden. Its unload reasons are
// "tabSwitch", "lastTabClosed", "paneInactive", "profileChanged" and "idle":
// a shown page that goes `IDLE_UNLOAD_MS` (10 minutes) without use (a
// pointer, key or wheel event on the dock, a navigation or forwarded key of
// its page) is given back, never while the agent holds it, and the next use
// shows it again. The tab list is synced only after the held-tab snapshot was
// reconciled.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { asFileList } from "../client/answers";
import { agents, desktop, errorText, type AgentCommand, type ArgsParam } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import { refusalText } from "../client/refusals";
import { addressFor } from "./address";
import { loadDock, reduceTabs, statePatch, storeDock, syncList, type DockState, type TabAction } from "./tabs";
import { downloadFrom, downloadProgressText, downloadText, heldRefusal, heldText, openRefusalText, PASSKEY_TEXT, PROFILE_HINT, profileLabel, SLOW_TEXT, unblockRefusalText, type Download } from "./texts";
import { dockWidth } from "./dockWidth";
import { mountedDocks } from "./dockBus";
import { PageView } from "./PageView";
import { PopupView, type PopupWindow } from "./PopupView";
import "./browser.css";

export type Bounds = { x: number; y: number; width: number; height: number };
// How long a page may load before the dock says it is slow.
export const SLOW_LOAD_MS = 15_000;
// How long a shown page may go without use (nothing done in the dock, no
// navigation in the page) before the dock gives it back; using the dock
// again shows it again.
export const IDLE_UNLOAD_MS = 10 * 60_000;

function newId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `tab-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function measure(el: HTMLElement): Bounds {
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
}
const same = (a: Bounds | null, b: Bounds | null) => !!a && !!b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

type Profile = { id: string; name: string };
const DEFAULT_PROFILE = "default";
function readProfiles(v: unknown): Profile[] {
  const list = Array.isArray(v) ? v : Array.isArray((v as { profiles?: unknown })?.profiles) ? (v as { profiles: unknown[] }).profiles : [];
  return list.filter((p): p is Profile => !!p && typeof (p as Profile).id === "string" && typeof (p as Profile).name === "string");
}

export type BrowserDockProps = {
  projectId: string;
  agentId: string;
  // The agent's harness as the chat names it ("Claude", "Codex"), said
  // where a held tab tells who works in it.
  harness: string;
  active: boolean;
  paneWidth: number;
  profileId: string | null;
  onClose: () => void;
};

// The docks share one width, a fraction of the pane kept in local storage.
function storedDockFraction(): number {
  try {
    const v = Number(localStorage.getItem("quorrin:dockWidthFraction"));
    return v > 0 && v < 1 ? v : 0.34;
  } catch {
    return 0.34;
  }
}

export function BrowserDock({ projectId, agentId, harness, active, paneWidth, profileId, onClose }: BrowserDockProps) {
  const width = dockWidth(storedDockFraction(), paneWidth);
  const [state, dispatch] = useReducer(reduceTabs, agentId, (id): DockState => {
    const s = loadDock(id);
    return s.tabs.length ? s : reduceTabs(s, { type: "newTab", id: newId() });
  });
  const stateRef = useRef(state);
  stateRef.current = state;
  const [address, setAddress] = useState("");
  const [editing, setEditing] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [release, setRelease] = useState<string | null>(null);
  const [passkey, setPasskey] = useState(false);
  const [slowDismissed, setSlowDismissed] = useState<string | null>(null);
  const [downloads, setDownloads] = useState<Download[]>([]);
  const [progress, setProgress] = useState<Record<string, string>>({});
  const [snapshotApplied, setSnapshotApplied] = useState(false);
  const [profiles, setProfiles] = useState<Profile[] | null>(null);
  const [profileMenu, setProfileMenu] = useState(false);
  const [profileNote, setProfileNote] = useState<string | null>(null);
  // The profile the last choice stored, until the document says otherwise.
  const [chosenProfile, setChosenProfile] = useState<string | null>(null);
  useEffect(() => setChosenProfile(null), [agentId, profileId]);
  const viewRef = useRef<HTMLDivElement>(null);
  const shown = useRef<{ tabId: string; navSeq: number } | null>(null);
  // Whether the pane is in front now: a show that was on its way (after a
  // profile change's unload) when the pane went inactive opens nothing.
  const activeRef = useRef(active);
  activeRef.current = active;
  const lastBounds = useRef<Bounds | null>(null);
  // Bumped each time the shown tab opened: its frames start over.
  const [live, setLive] = useState(0);
  // Why the app would not open the tab's address, by tab and navigation.
  const [openRefusal, setOpenRefusal] = useState<{ key: string; word: string } | null>(null);

  useEffect(() => {
    mountedDocks.set(agentId, dispatch);
    return () => {
      if (mountedDocks.get(agentId) === dispatch) mountedDocks.delete(agentId);
    };
  }, [agentId]);
  useEffect(() => storeDock(agentId, state), [agentId, state]);

  // The agent's open popup windows, oldest first: the last is drawn over
  // the page. Those opened while the dock was closed are asked for.
  const [popups, setPopups] = useState<PopupWindow[]>([]);
  useEffect(() => {
    let gone = false;
    const sub = subscribe<PopupWindow & { open?: boolean }>("browser:popup_window", (p) => {
      if (p?.agentId !== agentId || typeof p.label !== "string") return;
      const { open, ...w } = p;
      setPopups((ps) => {
        const rest = ps.filter((x) => x.label !== w.label);
        if (!open) return rest;
        const at = ps.findIndex((x) => x.label === w.label);
        return at < 0 ? [...rest, w] : ps.map((x) => (x.label === w.label ? w : x));
      });
    });
    agents("browser_popups", { agentId })
      .then((list) => {
        if (!gone && Array.isArray(list)) setPopups((ps) => [...list.filter((w) => !ps.some((x) => x.label === w.label)), ...ps]);
      })
      .catch(() => {});
    return () => {
      gone = true;
      sub.unlisten();
    };
  }, [agentId]);
  const topPopup = popups.length > 0 ? popups[popups.length - 1] : null;

  const activeTab = state.tabs.find((t) => t.id === state.activeTabId) ?? null;

  const call = useCallback(async <K extends AgentCommand>(cmd: K, ...args: ArgsParam<K>) => {
    try {
      return await agents(cmd, ...args);
    } catch (e) {
      console.warn(`${cmd} failed`, e);
      throw e;
    }
  }, []);

  // The dock's opens and unloads reach the app in the order it makes them,
  // each once the one before it is answered: an unload made while an open is
  // on its way (the last tab closed as the next one opens, the pane left)
  // must not overtake it and leave that page shown.
  const order = useRef<Promise<unknown>>(Promise.resolve());
  const inOrder = useCallback(<T,>(fn: () => Promise<T>): Promise<T> => {
    const p = order.current.then(fn);
    order.current = p.catch(() => {});
    return p;
  }, []);
  const unload = useCallback(
    (reason: string) => inOrder(() => agents("browser_unload", { agentId, reason })).catch(() => {}),
    [agentId, inOrder],
  );

  // Shows the active tab's page over the dock, unloading the one shown
  // before when the tab changed.
  const show = useCallback(async () => {
    const el = viewRef.current;
    const tab = stateRef.current.tabs.find((t) => t.id === stateRef.current.activeTabId);
    if (!el || !tab || !activeRef.current) return;
    const prev = shown.current;
    if (prev && prev.tabId === tab.id && prev.navSeq === tab.navSeq) return;
    const switching = prev !== null && prev.tabId !== tab.id;
    const bounds = measure(el);
    lastBounds.current = bounds;
    const navigate = !prev || prev.tabId !== tab.id || prev.navSeq !== tab.navSeq;
    shown.current = { tabId: tab.id, navSeq: tab.navSeq };
    const key = `${tab.id}:${tab.navSeq}`;
    await inOrder(async () => {
      if (switching) await call("browser_unload", { agentId, reason: "tabSwitch" }).catch(() => {});
      try {
        await call("browser_open", { projectId, agentId, tabId: tab.id, url: tab.url, bounds, navigate });
        setOpenRefusal((r) => (r?.key === key ? null : r));
        setLive((n) => n + 1);
      } catch (e) {
        setOpenRefusal({ key, word: errorText(e) });
        // A refused address never loads: the tab does not say it is loading.
        dispatch({ type: "state", tabId: tab.id, patch: { loading: false } });
      }
    });
  }, [agentId, projectId, call, inOrder]);

  // Once the snapshot said which tab the agent works in: the dock opens on
  // that one, never on a blank tab first.
  useEffect(() => {
    if (active && activeTab && snapshotApplied) void show();
  }, [active, activeTab?.id, activeTab?.navSeq, show, snapshotApplied]);

  // Idle: restarted by every use; a tab the agent holds never idles.
  const idleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const idled = useRef(false);
  const lastTouch = useRef(0);
  const touch = useCallback(() => {
    const now = Date.now();
    if (idled.current) {
      idled.current = false;
      void show();
    } else if (now - lastTouch.current < 1000 && idleTimer.current) return;
    lastTouch.current = now;
    if (idleTimer.current) clearTimeout(idleTimer.current);
    idleTimer.current = setTimeout(() => {
      idleTimer.current = null;
      const s = stateRef.current;
      const tab = s.tabs.find((t) => t.id === s.activeTabId);
      if (!shown.current || tab?.held) return;
      shown.current = null;
      idled.current = true;
      void unload("idle");
    }, IDLE_UNLOAD_MS);
  }, [show, unload]);
  const touchRef = useRef(touch);
  touchRef.current = touch;
  useEffect(() => {
    if (active && activeTab) touchRef.current();
  }, [active, activeTab?.id, activeTab?.navSeq, activeTab?.held]);
  useEffect(
    () => () => {
      if (idleTimer.current) clearTimeout(idleTimer.current);
    },
    [],
  );

  // A pane that stops being active takes its page away.
  useEffect(() => {
    if (active) return;
    if (idleTimer.current) clearTimeout(idleTimer.current);
    idleTimer.current = null;
    idled.current = false;
    if (shown.current) {
      shown.current = null;
      void unload("paneInactive");
    }
    dispatch({ type: "fullscreen", on: false });
  }, [active, unload]);

  // Rectangle changes follow the dock's box.
  useEffect(() => {
    const el = viewRef.current;
    if (!el) return;
    const update = () => {
      if (!shown.current) return;
      const b = measure(el);
      if (same(b, lastBounds.current)) return;
      lastBounds.current = b;
      agents("browser_set_bounds", { agentId, bounds: b }).catch(() => {});
    };
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    ro?.observe(el);
    window.addEventListener("resize", update);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", update);
    };
  }, [agentId]);
  useEffect(() => {
    // Fullscreen and width changes move the box without resizing the window.
    const el = viewRef.current;
    if (!el || !shown.current) return;
    const b = measure(el);
    if (same(b, lastBounds.current)) return;
    lastBounds.current = b;
    agents("browser_set_bounds", { agentId, bounds: b }).catch(() => {});
  }, [state.fullscreen, width, agentId]);

  // The dock going away hides the page (a zero rectangle) without
  // dropping its tab.
  useEffect(
    () => () => {
      if (shown.current) agents("browser_set_bounds", { agentId, bounds: { x: 0, y: 0, width: 0, height: 0 } }).catch(() => {});
      shown.current = null;
    },
    [agentId],
  );

  // Held tabs: listen first, then reconcile with the snapshot; tabs a hold
  // event touched meanwhile keep what the event said.
  useEffect(() => {
    const touched = new Set<string>();
    let live = true;
    const sub = subscribe<{ agentId?: string; tabId?: string; held?: boolean; message?: string | null }>("browser:hold", (p) => {
      if (p?.agentId !== agentId || typeof p.tabId !== "string") return;
      touched.add(p.tabId);
      dispatch({ type: "hold", tabId: p.tabId, held: p.held === true });
      if (p.held !== true && typeof p.message === "string" && p.message !== "") setRelease(p.message);
    });
    void sub.ready.then(async () => {
      try {
        const snap = (await agents("browser_tabs_snapshot", { agentId })) as { tabs?: unknown; held?: unknown } | null;
        if (!live) return;
        const tabs = Array.isArray(snap?.tabs) ? (snap!.tabs as { id?: unknown; url?: unknown; title?: unknown }[]).filter((t) => typeof t?.id === "string" && typeof t.url === "string") : [];
        const held = Array.isArray(snap?.held) ? (snap!.held as unknown[]).filter((x): x is string => typeof x === "string") : [];
        dispatch({ type: "reconcile", tabs: tabs.map((t) => ({ id: t.id as string, url: t.url as string, title: typeof t.title === "string" ? t.title : "" })), held, keep: [...touched], opening: true });
      } catch (e) {
        console.warn("browser_tabs_snapshot failed", e);
      }
      if (live) setSnapshotApplied(true);
    });
    return () => {
      live = false;
      sub.unlisten();
    };
  }, [agentId]);

  // The native side keeps the tab list the agent's browser tools see.
  useEffect(() => {
    if (!snapshotApplied) return;
    agents("browser_tabs_sync", { agentId, projectId, tabs: syncList(state) }).catch((e) => {
      log.warn("browser.tabs_sync_failed", { agentId, error: errorText(e) });
    });
  }, [snapshotApplied, state.tabs, state.activeTabId, agentId, projectId]);

  useEffect(() => {
    const subs = [
      subscribe<Record<string, unknown>>("browser:state", (p) => {
        if (p?.agentId !== agentId || typeof p.tabId !== "string") return;
        dispatch({ type: "state", tabId: p.tabId, patch: statePatch(p) });
        if (p.tabId === stateRef.current.activeTabId && shown.current) touchRef.current();
      }),
      subscribe<Record<string, unknown>>("browser:download", (p) => {
        if (p?.agentId !== agentId) return;
        const d = downloadFrom(p, Date.now());
        if (!d) return;
        setDownloads((ds) => {
          // A later outcome of the same file replaces its notice.
          const i = ds.findIndex((x) => x.fileName === d.fileName && (x.outcome === "started" || x.outcome === "blocked"));
          return i >= 0 ? ds.map((x, j) => (j === i ? { ...d, id: x.id } : x)) : [...ds, d];
        });
      }),
      subscribe<Record<string, unknown>>("browser:passkey", (p) => {
        if (p?.agentId === agentId) setPasskey(true);
      }),
      subscribe<Record<string, unknown>>("browser:key", (p) => {
        if (p?.agentId === agentId) touchRef.current();
        if (p?.agentId === agentId && p.key === "Escape" && p.inEditable !== true && p.released !== true) dispatch({ type: "fullscreen", on: false });
      }),
    ];
    return () => subs.forEach((s) => s.unlisten());
  }, [agentId]);

  // Progress of running downloads.
  useEffect(() => {
    const running = downloads.filter((d) => d.outcome === "started" && d.path);
    if (running.length === 0) return;
    const t = setInterval(() => {
      for (const d of running)
        agents("browser_download_progress", { path: d.path! }).then(
          (v) => {
            const text = downloadProgressText(v);
            if (text) setProgress((p) => ({ ...p, [d.id]: text }));
          },
          () => {},
        );
    }, 1000);
    return () => clearInterval(t);
  }, [downloads]);

  // A page still loading after a while says so, once the native side
  // confirms it: a page that loaded or failed meanwhile is not slow, and
  // one that stopped loading without an event here stops showing loading.
  const [slowTab, setSlowTab] = useState<string | null>(null);
  useEffect(() => {
    setSlowTab(null);
    if (!activeTab?.loading) return;
    const id = activeTab.id;
    let live = true;
    const t = setTimeout(() => {
      agents("browser_load_state", { agentId, tabId: id }).then(
        (v) => {
          if (!live) return;
          const ls = v as { loading?: unknown; failed?: unknown } | null;
          if (!ls) return setSlowTab(id);
          if (ls.loading === false) dispatch({ type: "state", tabId: id, patch: { loading: false } });
          if (ls.loading === true && ls.failed !== true) setSlowTab(id);
        },
        () => live && setSlowTab(id),
      );
    }, SLOW_LOAD_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [activeTab?.id, activeTab?.loading, activeTab?.navSeq, agentId]);

  // F toggles fullscreen outside fields and dialogs; Escape collapses.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      const tgt = e.target as HTMLElement | null;
      const inField = !!tgt?.closest("input, textarea, select, [contenteditable=''], [contenteditable='true'], [role=dialog]");
      if (e.key === "Escape" && stateRef.current.fullscreen) {
        e.preventDefault();
        dispatch({ type: "fullscreen", on: false });
      } else if ((e.key === "f" || e.key === "F") && !inField && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
        e.preventDefault();
        dispatch({ type: "fullscreen", on: !stateRef.current.fullscreen });
      }
    };
    // Ahead of the pane's own Escape (which interrupts the agent): a
    // collapse is not an interrupt.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [active]);

  // Fullscreen hides the sidebar from assistive technology and tells the
  // native side.
  useEffect(() => {
    const side = document.querySelector("nav.sidebar");
    if (state.fullscreen) side?.setAttribute("aria-hidden", "true");
    else side?.removeAttribute("aria-hidden");
    const tab = stateRef.current.activeTabId;
    if (tab && shown.current) agents("browser_fullscreen_flag", { agentId, tabId: tab, on: state.fullscreen }).catch(() => {});
    return () => side?.removeAttribute("aria-hidden");
  }, [state.fullscreen, agentId]);

  const refuse = (what: Parameters<typeof heldRefusal>[0]) => setRefusal(heldRefusal(what, harness));

  const closeTab = (id: string) => {
    const tab = stateRef.current.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (tab.held) return refuse("close");
    if (stateRef.current.tabs.length === 1) {
      shown.current = null;
      void unload("lastTabClosed");
      storeDock(agentId, reduceTabs(stateRef.current, { type: "close", tabId: id }));
      dispatch({ type: "close", tabId: id });
      onClose();
      return;
    }
    if (shown.current?.tabId === id) {
      // The page goes with its tab; the next one is opened fresh.
      shown.current = null;
      void unload("tabSwitch");
    }
    dispatch({ type: "close", tabId: id });
  };

  const go = (e: React.FormEvent) => {
    e.preventDefault();
    if (!activeTab) return;
    if (activeTab.held) return refuse("address");
    const url = addressFor(address);
    if (!url) return;
    setEditing(false);
    dispatch({ type: "navigate", tabId: activeTab.id, url });
  };

  const tabCmd = (what: "reload" | "stop" | "back" | "forward") => {
    if (!activeTab) return;
    if (activeTab.held) return refuse(what === "reload" ? "reload" : what === "stop" ? "stop" : "navigation");
    if (what === "reload") void call("browser_reload", { agentId, tabId: activeTab.id }).catch(() => {});
    else if (what === "stop") void call("browser_stop", { agentId, tabId: activeTab.id }).catch(() => {});
    else void call("browser_history", { agentId, tabId: activeTab.id, delta: what === "back" ? -1 : 1 }).catch(() => {});
  };

  // The agent's files offered while typing an address.
  const [files, setFiles] = useState<{ state: "searching" | "list" | "none" | "unavailable" | "offline"; list: string[] } | null>(null);
  const fileSeq = useRef(0);
  useEffect(() => {
    const q = address.trim();
    if (!editing || q === "" || /\s/.test(q)) {
      setFiles(null);
      return;
    }
    const n = ++fileSeq.current;
    setFiles({ state: "searching", list: [] });
    const t = setTimeout(() => {
      agents("gui_list_files", { projectId, agentId, query: q, limit: 8 }).then(
        (v) => {
          if (n !== fileSeq.current) return;
          const list = asFileList(v).slice(0, 8);
          setFiles({ state: list.length ? "list" : "none", list });
        },
        (e) => n === fileSeq.current && setFiles({ state: /offline/i.test(errorText(e)) ? "offline" : "unavailable", list: [] }),
      );
    }, 120);
    return () => clearTimeout(t);
  }, [address, editing, projectId, agentId]);
  const openFile = async (path: string) => {
    if (!activeTab) return;
    setEditing(false);
    try {
      const url = await agents("gui_serve_html", { projectId, agentId, path });
      if (typeof url === "string" && url) dispatch({ type: "navigate", tabId: activeTab.id, url });
    } catch (e) {
      log.warn("ui.serve_html_failed", { error: errorText(e) });
    }
  };

  const openProfiles = () => {
    if (activeTab?.held) return refuse("profile");
    setProfileMenu((o) => !o);
    agents("browser_profiles_list").then(
      (v) => setProfiles(readProfiles(v)),
      (e) => setProfileNote(errorText(e)),
    );
  };
  const chooseProfile = async (id: string) => {
    setProfileMenu(false);
    try {
      const a = await agents("gui_set_browser_profile", { projectId, agentId, profileId: id });
      // The answer is the agent as stored: its profile shows at once.
      setChosenProfile(a.browserProfileId ?? id);
    } catch (e) {
      setProfileNote(refusalText(errorText(e)) !== errorText(e) ? refusalText(errorText(e)) : `Failed to change the browser profile: ${errorText(e)}`);
      return;
    }
    if (shown.current) {
      shown.current = null;
      await unload("profileChanged");
    }
    void show();
  };
  const currentProfile = chosenProfile ?? profileId;
  const profileName =
    currentProfile && currentProfile !== DEFAULT_PROFILE ? (profiles?.find((p) => p.id === currentProfile)?.name ?? currentProfile) : "Default";

  const refusedHere = activeTab && openRefusal?.key === `${activeTab.id}:${activeTab.navSeq}` ? openRefusal.word : null;
  const pageNotice = refusedHere
    ? { text: openRefusalText(refusedHere, activeTab!.url) }
    : activeTab?.error === "loadFailed"
      ? { text: `Could not load ${activeTab.url}`, action: { label: "Reload", run: () => tabCmd("reload") } }
      : activeTab?.error === "crashed"
        ? { text: "This page crashed.", action: { label: "Reload", run: () => tabCmd("reload") } }
        : null;
  const addressValue = editing ? address : activeTab && activeTab.url !== "about:blank" ? activeTab.url : address;
  return (
    <aside
      className={`browser-dock${state.fullscreen ? " fullscreen" : ""}`}
      aria-label="Browser"
      style={state.fullscreen ? undefined : { width }}
      onPointerDown={() => touch()}
      onPointerMove={() => touch()}
      onKeyDown={() => touch()}
      onWheel={() => touch()}
    >
      <div className="browser-tabs" role="tablist" aria-label="Browser tabs">
        {state.tabs.map((t) => (
          <div key={t.id} className={`browser-tab${t.id === state.activeTabId ? " on" : ""}`} data-held={t.held ? "1" : undefined}>
            <button type="button" role="tab" aria-selected={t.id === state.activeTabId} onClick={() => dispatch({ type: "activate", tabId: t.id })}>
              {t.title || (t.url === "about:blank" ? "New tab" : t.url)}
            </button>
            <button
              type="button"
              className="icon"
              aria-label={`Close tab ${t.title || t.url}`}
              aria-disabled={t.held ? "true" : undefined}
              title={t.held ? heldRefusal("close", harness) : undefined}
              onClick={() => closeTab(t.id)}
            >
              ×
            </button>
          </div>
        ))}
        <button type="button" className="icon" aria-label="New tab" onClick={() => dispatch({ type: "newTab", id: newId() })}>
          +
        </button>
      </div>
      {profileMenu && (
        <ul className="browser-profiles" aria-label="Browser profiles">
          {(profiles ?? []).filter((p) => p.id !== DEFAULT_PROFILE).map((p) => (
            <li key={p.id}>
              <button type="button" onClick={() => void chooseProfile(p.id)}>
                {p.name}
              </button>
            </li>
          ))}
          <li>
            <button type="button" onClick={() => void chooseProfile(DEFAULT_PROFILE)}>
              Use the Default profile
            </button>
          </li>
        </ul>
      )}
      <form className="browser-bar" onSubmit={go}>
        <button type="button" className="icon" aria-label="Back" disabled={!activeTab?.canGoBack} onClick={() => tabCmd("back")}>
          ←
        </button>
        <button type="button" className="icon" aria-label="Forward" disabled={!activeTab?.canGoForward} onClick={() => tabCmd("forward")}>
          →
        </button>
        {activeTab?.loading ? (
          <button type="button" className="icon" aria-label="Stop" onClick={() => tabCmd("stop")}>
            ✕
          </button>
        ) : (
          <button type="button" className="icon" aria-label="Reload" onClick={() => tabCmd("reload")}>
            ↻
          </button>
        )}
        <input
          type="text"
          aria-label="Address bar"
          placeholder="Search Google or type a URL"
          value={addressValue}
          readOnly={activeTab?.held}
          title={activeTab?.held ? heldRefusal("address", harness) : undefined}
          onFocus={(e) => {
            if (activeTab?.held) return refuse("address");
            setAddress(addressValue);
            setEditing(true);
            e.currentTarget.select();
          }}
          onBlur={() => setTimeout(() => setEditing(false), 150)}
          onChange={(e) => setAddress(e.target.value)}
        />
        <button type="button" className="link browser-profile" title={activeTab?.held ? heldRefusal("profile", harness) : PROFILE_HINT} onClick={openProfiles}>
          {profileLabel(profileName)}
        </button>
        <button
          type="button"
          className="icon"
          aria-label={state.fullscreen ? "Collapse the browser to the dock (F or Esc)" : "Expand the browser to fill the window (F)"}
          onClick={() => dispatch({ type: "fullscreen", on: !state.fullscreen })}
        >
          {state.fullscreen ? "⤡" : "⤢"}
        </button>
        <button type="button" className="icon" aria-label="Close the browser" onClick={onClose}>
          ×
        </button>
      </form>
      {files && (
        <ul className="browser-files" aria-label="Files">
          {files.state === "searching" && <li className="muted">Searching…</li>}
          {files.state === "none" && <li className="muted">No matching files</li>}
          {files.state === "unavailable" && <li className="muted">Files unavailable</li>}
          {files.state === "offline" && <li className="muted">Files unavailable while the host is offline</li>}
          {files.list.map((f) => (
            <li key={f}>
              <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => void openFile(f)}>
                {f}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="browser-notices">
        {refusal && (
          <p className="browser-refusal" role="alert">
            {refusal}
            <button type="button" className="icon" aria-label="Dismiss" onClick={() => setRefusal(null)}>
              ×
            </button>
          </p>
        )}
        {release && (
          <p role="status">
            {release}
            <button type="button" className="icon" aria-label="Dismiss release message" onClick={() => setRelease(null)}>
              ×
            </button>
          </p>
        )}
        {profileNote && <p className="muted">{profileNote}</p>}
        {activeTab && (activeTab.stalled || slowTab === activeTab.id) && slowDismissed !== `${activeTab.id}:${activeTab.navSeq}` && (
          <p role="status">
            {SLOW_TEXT}
            <button type="button" className="icon" aria-label="Dismiss slow-load notice" onClick={() => setSlowDismissed(`${activeTab.id}:${activeTab.navSeq}`)}>
              ×
            </button>
          </p>
        )}
        {passkey && (
          <p role="status">
            {PASSKEY_TEXT}
            <button type="button" className="icon" aria-label="Dismiss" onClick={() => setPasskey(false)}>
              ×
            </button>
          </p>
        )}
        {downloads.map((d) => (
          <p key={d.id} className="browser-download" data-outcome={d.outcome}>
            {downloadText(d, progress[d.id])}
            {d.outcome === "finished" && d.path && (
              <button type="button" className="link" onClick={() => desktop.revealItemInDir([d.path!]).catch(() => {})}>
                {`Show ${d.fileName} in the file manager`}
              </button>
            )}
            {d.outcome === "blocked" && d.blockId && (
              <button
                type="button"
                className="link"
                onClick={() => {
                  // The notice stays until the app lets the download through:
                  // a refusal is said beside it, and Allow can be pressed again.
                  const update = (f: (x: Download) => Download | null) =>
                    setDownloads((ds) => ds.flatMap((x) => (x.id === d.id ? [f(x)].filter((y): y is Download => y !== null) : [x])));
                  agents("browser_download_unblock", { agentId, blockId: d.blockId as string }).then(
                    () => update(() => null),
                    (e) => {
                      const word = errorText(e);
                      update((x) => (word === "unknownBlock" ? { ...x, outcome: "expired", blockId: null, refusal: null } : { ...x, refusal: unblockRefusalText(word) }));
                    },
                  );
                }}
              >
                Allow
              </button>
            )}
            {d.outcome === "blocked" && d.refusal && <span className="browser-download-refusal">{d.refusal}</span>}
            <button type="button" className="icon" aria-label="Dismiss" onClick={() => setDownloads((ds) => ds.filter((x) => x.id !== d.id))}>
              ×
            </button>
          </p>
        ))}
      </div>
      <div className="browser-view" ref={viewRef} data-tab={activeTab?.id}>
        <PageView
          agentId={agentId}
          tabId={activeTab?.id ?? null}
          live={live}
          held={!!activeTab?.held}
          heldText={heldText(harness)}
          notice={pageNotice}
          onTakeOver={() => {
            if (activeTab) void call("browser_take_over", { agentId, tabId: activeTab.id }).catch(() => {});
          }}
          onUse={touch}
          onCommand={tabCmd}
          canGoBack={!!activeTab?.canGoBack}
          canGoForward={!!activeTab?.canGoForward}
        />
        {topPopup && (
          <PopupView
            key={topPopup.label}
            agentId={agentId}
            popup={topPopup}
            onUse={touch}
            onClose={() => {
              const label = topPopup.label;
              agents("browser_popup_close", { label }).catch(() => setPopups((ps) => ps.filter((x) => x.label !== label)));
            }}
          />
        )}
      </div>
    </aside>
  );
}
