// The Agents app's root is fetched as the page starts and drawn without a
// suspense boundary (`preloaded` here, used by the list of apps in
// `src/apps.tsx`): React reveals a suspended tree only after its fallback
// throttle of about 300 ms, which held back every start.

import { useLayoutEffect, useState, type ComponentType, type LazyExoticComponent } from "react";
import type { Platform } from "./platform";

// The apps the shell holds, as the page's entry lists them (src/apps.tsx):
// each one's root, its settings pages and the gate its setup may put
// before it.
export type SettingsPage = { id: string; title: string; description?: string; sections?: string[] };
// An ask to open the settings at an app's page and section; `n` tells one
// ask from the next.
export type SettingsRequest = { app: string | null; section: string | null; n: number };
export type SetupGate = {
  subscribe: (fn: () => void) => () => void;
  blocks: (p: Platform) => boolean;
  // False while whether it blocks is not known yet: nothing is drawn then.
  settled?: (p: Platform) => boolean;
  Screen: ComponentType;
};
export type AppDescriptor = {
  id: string;
  name: string;
  icon: ComponentType;
  Root: LazyExoticComponent<ComponentType<{ active: boolean }>> | ComponentType<{ active: boolean }>;
  settingsPages: SettingsPage[];
  // Draws one of its settings pages in the settings window.
  Settings?: ComponentType<{ page: string; request: SettingsRequest }>;
  setupGate?: SetupGate;
};

// An app's code fetched as the page starts (beside the shell's own first
// commands; at its first mount in unit tests) and drawn as soon as it is
// there. A lazy root would suspend, and React reveals a suspended tree
// only after its fallback throttle (about 300 ms), which held back the
// first useful frame of every start. A failed fetch reaches the error
// boundary.
export function preloaded<P extends object>(load: () => Promise<{ default: ComponentType<P> }>, eager: boolean): ComponentType<P> {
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

export function gatingApp(apps: AppDescriptor[], p: Platform): AppDescriptor | null {
  return apps.find((a) => a.setupGate?.blocks(p)) ?? null;
}
export function gatesSettled(apps: AppDescriptor[], p: Platform): boolean {
  return apps.every((a) => a.setupGate?.settled?.(p) ?? true);
}

// Keeps the active app while it stays enabled; else the last active one,
// else the first enabled, else none.
export function nextActive(enabled: string[], current: string | null, last: string | null): string | null {
  if (current && enabled.includes(current)) return current;
  if (last && enabled.includes(last)) return last;
  return enabled[0] ?? null;
}
