export type Theme = "light" | "dark";
export const THEME_KEY = "shell:theme";
export const OLD_THEME_KEY = "quorrin:theme";

export function resolveTheme(stored: string | null, older: string | null): Theme {
  return (stored ?? older) === "dark" ? "dark" : "light";
}

export function readTheme(store: Storage): Theme {
  try {
    return resolveTheme(store.getItem(THEME_KEY), store.getItem(THEME_KEY) === null ? store.getItem(OLD_THEME_KEY) : null);
  } catch {
    console.warn("[vuvudazid] failed to read shell theme from localStorage");
    return "light";
  }
}

export function writeTheme(store: Storage, t: Theme): void {
  try {
    store.setItem(THEME_KEY, t);
  } catch {
    console.warn("[vuvudazid] failed to persist shell theme to localStorage");
  }
}
