// The browser dock's tabs as a pure reducer. The web UI owns the tab list;
// the native side only shows the active tab's page over the dock.

export type Tab = {
  id: string;
  url: string;
  navSeq: number;
  title: string;
  favicon: string | null;
  loading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  error: "loadFailed" | "crashed" | null;
  stalled: boolean;
  held: boolean;
};

export type DockState = { tabs: Tab[]; activeTabId: string | null; fullscreen: boolean };

export type TabPatch = Partial<Pick<Tab, "url" | "title" | "favicon" | "loading" | "canGoBack" | "canGoForward" | "error" | "stalled">>;
export type SnapshotTab = { id: string; url: string; title?: string };

export type TabAction =
  | { type: "openLink"; url: string; id: string }
  | { type: "newTab"; id: string }
  | { type: "popup"; url: string; id: string }
  | { type: "activate"; tabId: string }
  | { type: "close"; tabId: string }
  | { type: "state"; tabId: string; patch: TabPatch }
  | { type: "navigate"; tabId: string; url: string }
  | { type: "hold"; tabId: string; held: boolean; url?: string }
  | { type: "reconcile"; tabs: SnapshotTab[]; held: string[]; keep: string[]; opening?: boolean }
  | { type: "unloadAll" }
  | { type: "fullscreen"; on: boolean };

export const EMPTY_DOCK: DockState = { tabs: [], activeTabId: null, fullscreen: false };

export function newTab(id: string, url: string, title = ""): Tab {
  return { id, url, navSeq: 0, title, favicon: null, loading: url !== "about:blank", canGoBack: false, canGoForward: false, error: null, stalled: false, held: false };
}

// A blank tab nobody used: nothing loaded or typed into it.
function isUntouched(t: Tab): boolean {
  return t.url === "about:blank" && t.navSeq === 0 && !t.held && t.title === "";
}

function withActive(s: DockState): DockState {
  if (s.tabs.length === 0) return s.activeTabId === null ? s : { ...s, activeTabId: null };
  if (s.activeTabId !== null && s.tabs.some((t) => t.id === s.activeTabId)) return s;
  return { ...s, activeTabId: s.tabs.at(-1)!.id };
}

function mapTab(s: DockState, id: string, f: (t: Tab) => Tab): DockState {
  let hit = false;
  const tabs = s.tabs.map((t) => {
    if (t.id !== id) return t;
    hit = true;
    return f(t);
  });
  return hit ? { ...s, tabs } : s;
}

export function reduceTabs(s: DockState, a: TabAction): DockState {
  return withActive(step(s, a));
}

function step(s: DockState, a: TabAction): DockState {
  switch (a.type) {
    case "openLink": {
      const have = s.tabs.find((t) => t.url === a.url);
      if (have) return { ...s, activeTabId: have.id };
      return { ...s, tabs: [...s.tabs, newTab(a.id, a.url)], activeTabId: a.id };
    }
    case "newTab":
      return { ...s, tabs: [...s.tabs, newTab(a.id, "about:blank")], activeTabId: a.id };
    case "popup":
      return { ...s, tabs: [...s.tabs, newTab(a.id, a.url)], activeTabId: a.id };
    case "activate":
      return s.tabs.some((t) => t.id === a.tabId) ? { ...s, activeTabId: a.tabId } : s;
    case "close": {
      const i = s.tabs.findIndex((t) => t.id === a.tabId);
      if (i < 0 || s.tabs[i]!.held) return s;
      const tabs = s.tabs.filter((t) => t.id !== a.tabId);
      if (s.activeTabId !== a.tabId) return { ...s, tabs };
      // The tab that took its place, else the one before.
      const next = tabs[i] ?? tabs[i - 1] ?? null;
      return { ...s, tabs, activeTabId: next?.id ?? null };
    }
    case "state":
      return mapTab(s, a.tabId, (t) => ({ ...t, ...a.patch }));
    case "navigate":
      return mapTab(s, a.tabId, (t) => ({ ...t, url: a.url, navSeq: t.navSeq + 1, loading: true, title: "", error: null, stalled: false }));
    case "hold": {
      if (s.tabs.some((t) => t.id === a.tabId)) return mapTab(s, a.tabId, (t) => (t.held === a.held ? t : { ...t, held: a.held }));
      if (!a.held) return s;
      return { ...s, tabs: [...s.tabs, { ...newTab(a.tabId, a.url ?? "about:blank"), held: true }] };
    }
    case "reconcile": {
      const held = new Set(a.held);
      const keep = new Set(a.keep);
      const known = new Set(s.tabs.map((t) => t.id));
      const tabs = s.tabs.map((t) => (keep.has(t.id) || t.held === held.has(t.id) ? t : { ...t, held: held.has(t.id) }));
      for (const t of a.tabs) if (!known.has(t.id) && !keep.has(t.id)) tabs.push({ ...newTab(t.id, t.url, t.title ?? ""), held: held.has(t.id) });
      if (!a.opening) return { ...s, tabs };
      // The dock opening while the agent works in a tab shows that tab, and
      // the blank tab it started with (nothing typed into it) gives way.
      const agentTab = a.tabs.find((t) => held.has(t.id) && tabs.some((x) => x.id === t.id))?.id ?? null;
      const lone = s.tabs.length === 1 && isUntouched(s.tabs[0]!) ? s.tabs[0]!.id : null;
      const rest = lone !== null && tabs.length > 1 ? tabs.filter((t) => t.id !== lone) : tabs;
      return { ...s, tabs: rest, activeTabId: agentTab ?? (rest === tabs ? s.activeTabId : rest.at(-1)?.id ?? null) };
    }
    case "unloadAll":
      return { ...s, tabs: s.tabs.map((t) => (t.loading || t.stalled ? { ...t, loading: false, stalled: false } : t)) };
    case "fullscreen":
      return s.fullscreen === a.on ? s : { ...s, fullscreen: a.on };
  }
}

// The list browser_tabs_sync sends.
export function syncList(s: DockState): { id: string; url: string; title: string; active: boolean }[] {
  return s.tabs.map((t) => ({ id: t.id, url: t.url, title: t.title, active: t.id === s.activeTabId }));
}

// The state patch of a "browser:state" event.
export function statePatch(p: Record<string, unknown>): TabPatch {
  const out: TabPatch = { stalled: false };
  if (typeof p.url === "string") out.url = p.url;
  if (typeof p.title === "string") out.title = p.title;
  if (typeof p.favicon === "string" || p.favicon === null) out.favicon = (p.favicon as string | null) ?? null;
  if (typeof p.loading === "boolean") out.loading = p.loading;
  if (typeof p.canGoBack === "boolean") out.canGoBack = p.canGoBack;
  if (typeof p.canGoForward === "boolean") out.canGoForward = p.canGoForward;
  out.error = p.error === "crashed" ? "crashed" : p.error !== undefined && p.error !== null && p.error !== false && p.error !== "" ? "loadFailed" : null;
  return out;
}

// Each agent's dock, kept across pane switches; fullscreen is not kept.
const stored = new Map<string, DockState>();
export function loadDock(agentId: string): DockState {
  return stored.get(agentId) ?? EMPTY_DOCK;
}
export function storeDock(agentId: string, s: DockState): void {
  stored.set(agentId, s.fullscreen ? { ...s, fullscreen: false } : s);
}
