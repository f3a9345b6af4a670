// Dragging a row of the sidebar to a new place: the new order, or null when
// nothing moves. Agents move only within their project.
export type DragRow = { kind: "p" | "a"; id: string; projectId: string };

export function dropOrder(ids: string[], dragged: string, target: string, after: boolean): string[] | null {
  if (dragged === target) return null;
  const from = ids.indexOf(dragged);
  if (from < 0 || !ids.includes(target)) return null;
  const rest = ids.filter((x) => x !== dragged);
  const at = rest.indexOf(target) + (after ? 1 : 0);
  const out = [...rest.slice(0, at), dragged, ...rest.slice(at)];
  return out.every((x, i) => x === ids[i]) ? null : out;
}

// Whether a dragged row may land on another.
export function dropAllowed(dragged: DragRow, over: DragRow): boolean {
  if (dragged.kind !== over.kind || dragged.id === over.id) return false;
  return dragged.kind === "p" || dragged.projectId === over.projectId;
}
