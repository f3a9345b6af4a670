// The shell and browser docks' width for a pane of width W.
export function dockWidth(fraction: number, w: number): number {
  if (w <= 0) return 0;
  const min = Math.max(Math.round(0.2 * w), Math.min(288, w - 240));
  const max = Math.max(Math.round(0.75 * w), min);
  return Math.min(max, Math.max(min, fraction * w));
}
