// The arithmetic of the conversation's windowed list, apart from React:
// every row has a height (measured once drawn, estimated until then), the
// rows' offsets follow from them, and only the rows that meet the viewport
// (plus a margin above and below) are drawn.

export const DEFAULT_ROW_PX = 56;
// Rows measured before their mean becomes the estimate for good.
export const ESTIMATE_AFTER_ROWS = 8;
// Drawn beyond the viewport on each side, so a short scroll or a keyboard
// step shows rows that are already laid out.
export const OVERSCAN_PX = 800;

// Measured heights by row id, with their running mean as the estimate of a
// row not drawn yet.
export class Heights {
  private byId = new Map<string, number>();
  private sum = 0;

  get(id: string): number | undefined {
    return this.byId.get(id);
  }
  // True when the height is new or changed.
  set(id: string, h: number): boolean {
    const old = this.byId.get(id);
    if (old !== undefined && Math.abs(old - h) < 0.5) return false;
    this.sum += h - (old ?? 0);
    this.byId.set(id, h);
    return true;
  }
  // The mean is taken once enough rows are known and then kept: a mean
  // that moved with every row measured would move every row not drawn,
  // and with them the rows in view.
  private fixed: number | null = null;
  estimate(): number {
    if (this.fixed !== null) return this.fixed;
    const mean = this.byId.size ? this.sum / this.byId.size : DEFAULT_ROW_PX;
    if (this.byId.size >= ESTIMATE_AFTER_ROWS) this.fixed = mean;
    return mean;
  }
  // Rows no longer in the list are forgotten, so the map never outgrows it.
  keepOnly(ids: ReadonlySet<string>): void {
    for (const [id, h] of this.byId)
      if (!ids.has(id)) {
        this.byId.delete(id);
        this.sum -= h;
      }
  }
  get size(): number {
    return this.byId.size;
  }
}

// offsets[i] is the top of row i, offsets[n] the whole list's height.
export function rowOffsets(ids: readonly string[], heights: Heights): Float64Array {
  const est = heights.estimate();
  const out = new Float64Array(ids.length + 1);
  for (let i = 0; i < ids.length; i++) out[i + 1] = out[i] + (heights.get(ids[i]) ?? est);
  return out;
}

// The row under a position: the last row whose top is at or above it.
export function rowAt(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  if (n <= 0 || y <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The rows [start, end) to draw for a viewport of `height` whose top is at
// `top` in the list's own coordinates; when `atBottom`, the rows that fill
// the viewport from the end, whatever `top` says.
export function drawnRange(offsets: Float64Array, top: number, height: number, atBottom: boolean, overscan = OVERSCAN_PX): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const total = offsets[n];
  const from = atBottom ? total - height - overscan : top - overscan;
  const to = atBottom ? total : top + height + overscan;
  const start = rowAt(offsets, from);
  const end = Math.min(n, rowAt(offsets, to) + 1);
  return [start, Math.max(end, start + 1)];
}
