// The checklist's one copy in local storage; every view that shows it
// subscribes here and re-reads it when another page changes it.
import { parseChecklist, serializeChecklist, STORAGE_KEY, type Checklist } from "./checklist";

let current: Checklist | null = null;
const listeners = new Set<() => void>();

function readStored(): Checklist {
  try {
    return parseChecklist(localStorage.getItem(STORAGE_KEY));
  } catch {
    return parseChecklist(null);
  }
}

export function getChecklist(): Checklist {
  if (current === null) current = readStored();
  return current;
}

export function setChecklist(next: Checklist): void {
  if (next === current) return;
  current = next;
  try {
    localStorage.setItem(STORAGE_KEY, serializeChecklist(next));
  } catch {
    // The checklist goes on in memory.
    console.warn("[vuvudazid] failed to persist the first-run state");
  }
  for (const l of [...listeners]) l();
}

export function subscribeChecklist(fn: () => void): () => void {
  listeners.add(fn);
  const onStorage = (e: StorageEvent) => {
    if (e.key !== STORAGE_KEY) return;
    current = readStored();
    fn();
  };
  window.addEventListener("storage", onStorage);
  return () => {
    listeners.delete(fn);
    window.removeEventListener("storage", onStorage);
  };
}
