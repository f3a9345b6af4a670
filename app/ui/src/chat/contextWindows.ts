// The context window each model was seen to have, kept across page loads so
// a reopened thread shows its context use before its next turn ends.
export const CONTEXT_WINDOWS_KEY = "quorrin:contextWindows";

export function readContextWindows(store: Storage | undefined = globalThis.localStorage): Record<string, number> {
  try {
    const v: unknown = JSON.parse(store?.getItem(CONTEXT_WINDOWS_KEY) ?? "{}");
    if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
    const out: Record<string, number> = {};
    for (const [model, n] of Object.entries(v)) if (typeof n === "number" && Number.isFinite(n) && n > 0) out[model] = n;
    return out;
  } catch {
    return {};
  }
}

// Adds what this thread learnt to what is kept; other models stay.
export function keepContextWindows(windows: Record<string, number>, store: Storage | undefined = globalThis.localStorage): void {
  const kept = readContextWindows(store);
  let changed = false;
  for (const [model, n] of Object.entries(windows)) {
    if (typeof n === "number" && Number.isFinite(n) && n > 0 && kept[model] !== n) {
      kept[model] = n;
      changed = true;
    }
  }
  if (!changed) return;
  try {
    store?.setItem(CONTEXT_WINDOWS_KEY, JSON.stringify(kept));
  } catch {
    // a full or refused store only costs the next start its figures
  }
}
