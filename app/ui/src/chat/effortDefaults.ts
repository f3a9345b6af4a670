// The engine's effort defaults per model (which level "Default" means for
// a model), one store for the page: the listener is registered first and
// the table fetched after, so a change that lands between the two is not
// lost; every change event replaces the whole table.
import { useSyncExternalStore } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";

export const EFFORT_DEFAULTS_EVENT = "agents:effort-defaults-changed";

type Models = Readonly<Record<string, string>>;
const EMPTY: Models = Object.freeze({});

let models: Models = EMPTY;
let started: Promise<void> | null = null;
const subs = new Set<() => void>();

// The `models` member of an answer or an event, kept to text levels.
export function modelsOf(v: unknown): Models | null {
  const m = (v as { models?: unknown } | null)?.models;
  if (!m || typeof m !== "object" || Array.isArray(m)) return null;
  const out: Record<string, string> = {};
  for (const [k, level] of Object.entries(m)) if (typeof level === "string") out[k] = level;
  return out;
}

function replace(next: Models | null) {
  if (!next) return;
  models = next;
  for (const f of subs) f();
}

export function startEffortDefaults(): Promise<void> {
  if (started) return started;
  // An event is newer than any fetch still on its way.
  let evented = false;
  const sub = subscribe(EFFORT_DEFAULTS_EVENT, (p) => {
    evented = true;
    replace(modelsOf(p));
  });
  started = (async () => {
    await sub.ready;
    try {
      const v = await agents("effort_defaults_get");
      if (!evented) replace(modelsOf(v));
    } catch (e) {
      console.warn("[vuvudazid] effort_defaults_get failed", e);
    }
  })();
  return started;
}

export function effortDefaults(): Models {
  return models;
}

export function useEffortDefaults(): Models {
  return useSyncExternalStore(
    (f) => {
      void startEffortDefaults();
      subs.add(f);
      return () => subs.delete(f);
    },
    () => models,
  );
}

// For tests: forget the table and the listener.
export function resetEffortDefaults(): void {
  models = EMPTY;
  started = null;
  subs.clear();
}
