// The Agents app's root is fetched as the page starts and drawn without a
// suspense boundary (`shell/apps.tsx`): React reveals a suspended tree only
// after its fallback throttle of about 300 ms, which held back every start.

import { useLayoutEffect, useState, type ComponentType, type LazyExoticComponent } from "react";
import type { Platform } from "./platform";
import { thisPcGate } from "../setup/gate";

export type SettingsPage = { id: string; title: string; description?: string; sections?: string[] };
export type SetupGate = {
  subscribe: (fn: () => void) => () => void;
  blocks: (p: Platform) => boolean;
  Screen: ComponentType;
};
export type AppDescriptor = {
  id: string;
  name: string;
  icon: ComponentType;
  Root: LazyExoticComponent<ComponentType<{ active: boolean }>> | ComponentType<{ active: boolean }>;
  settingsPages: SettingsPage[];
  setupGate?: SetupGate;
};

function AgentsIcon() {
  return (
    <svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8">
      <rect x="4" y="5" width="16" height="12" rx="3" />
      <circle cx="9.5" cy="11" r="1.3" fill="currentColor" />
      <circle cx="14.5" cy="11" r="1.3" fill="currentColor" />
      <path d="M12 2.5v2.5M8 20h8" />
    </svg>
  );
}

// An app's code fetched as the page starts (beside the shell's own first
// commands; at its first mount in unit tests) and drawn as soon as it is
// there. A lazy root would suspend, and React reveals a suspended tree
// only after its fallback throttle (about 300 ms), which held back the
// first useful frame of every start. A failed fetch reaches the error
// boundary.
function preloaded<P extends object>(load: () => Promise<{ default: ComponentType<P> }>, eager: boolean): ComponentType<P> {
  let Loaded: ComponentType<P> | null = null;
  let failed: { error: unknown } | null = null;
  let ready: Promise<void> | null = null;
  const start = () =>
    (ready ??= load().then(
      (m) => void (Loaded = m.default),
      (error) => void (failed = { error }),
    ));
  if (eager) void start();
  return function Preloaded(props: P) {
    const [, setTick] = useState(0);
    if (!Loaded && !failed) void start();
    // Draws again once the code is there (at most one render more). Asked
    // as the mount commits, not after its paint: code that arrives before
    // that paint is drawn in it.
    useLayoutEffect(() => {
      if (Loaded || failed) return;
      let live = true;
      void start().then(() => live && setTick(1));
      return () => void (live = false);
    }, []);
    if (failed) throw (failed as { error: unknown }).error;
    return Loaded ? <Loaded {...props} /> : null;
  };
}

// This PC's setup checklist: on Windows until its engine exists.
const agentsGate: SetupGate = thisPcGate;

export const APPS: AppDescriptor[] = [
  {
    id: "agents",
    name: "Agents",
    icon: AgentsIcon,
    Root: preloaded(() => import("../agents/AgentsRoot"), import.meta.env.MODE !== "test"),
    settingsPages: [
      { id: "models", title: "Models & defaults", description: "What a new agent starts with, and the accounts that run each harness.", sections: ["model-providers"] },
      { id: "runtime", title: "Runtime", description: "The tillerd on this computer and the Claude Code version on every device." },
      { id: "remote-hosts", title: "Remote hosts", description: "The machines this computer runs agents on, and how it reaches them." },
      { id: "browser", title: "Browser", description: "Profiles keep separate logins and cookies. Pick one per thread from the browser toolbar." },
    ],
    setupGate: agentsGate,
  },
];

export function gatingApp(apps: AppDescriptor[], p: Platform): AppDescriptor | null {
  return apps.find((a) => a.setupGate?.blocks(p)) ?? null;
}

// Keeps the active app while it stays enabled; else the last active one,
// else the first enabled, else none.
export function nextActive(enabled: string[], current: string | null, last: string | null): string | null {
  if (current && enabled.includes(current)) return current;
  if (last && enabled.includes(last)) return last;
  return enabled[0] ?? null;
}
