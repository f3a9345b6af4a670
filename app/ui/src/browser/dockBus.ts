// What the chat pane tells a browser dock that may not be mounted yet.
import { agents } from "../client/commands";
import { loadDock, reduceTabs, storeDock, type TabAction } from "./tabs";

// Tab actions for an agent whose dock may not be mounted (a popup arrives
// while the dock is closed): forwarded to the mounted dock, else applied
// to the agent's stored dock state.
export const mountedDocks = new Map<string, (a: TabAction) => void>();
export function dockDispatch(agentId: string, a: TabAction): void {
  const d = mountedDocks.get(agentId);
  if (d) d(a);
  else storeDock(agentId, reduceTabs(loadDock(agentId), a));
}

// The view's new-tab chord, to the chat pane in front.
export const NEW_BROWSER_TAB = "vuvudazid:new-browser-tab";

let orphansUnloaded = false;
// Views left over from an earlier page that no tab owns any more.
export function unloadOrphansOnce(): void {
  if (orphansUnloaded) return;
  orphansUnloaded = true;
  agents("browser_unload_orphan").catch(() => {});
}

