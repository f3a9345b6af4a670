export const ZOOM_KEY = "shell:zoom";
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;
export const ZOOM_STEP = 0.05;

// Clamped, on the 0.05 grid and at two decimals; nonsense gives 1.
export function clampZoom(v: unknown): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 1;
  const c = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n));
  return Math.round(Math.round(c / ZOOM_STEP) * ZOOM_STEP * 100) / 100;
}

export const zoomIn = (z: number) => clampZoom(z + ZOOM_STEP);
export const zoomOut = (z: number) => clampZoom(z - ZOOM_STEP);

export function readZoom(store: Storage): number {
  try {
    return clampZoom(store.getItem(ZOOM_KEY));
  } catch {
    console.warn("[vuvudazid] failed to read shell zoom from localStorage");
    return 1;
  }
}

export function writeZoom(store: Storage, z: number): void {
  try {
    store.setItem(ZOOM_KEY, String(z));
  } catch {
    console.warn("[vuvudazid] failed to persist shell zoom to localStorage");
  }
}
