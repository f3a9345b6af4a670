// Which pane the agents view will draw first, read from the document and
// the UI state as they come from the app, before the view's code has run.
type DocShape = { projects?: { agents?: { id?: unknown; uiMode?: unknown; preserved?: unknown }[] }[] };

// The pane the view will show first: the UI state's agent, as the view
// picks it (a preserved agent is not put in front).
export function frontPaneKind(doc: unknown, ui: unknown): "chat" | "terminal" | null {
  const id = (ui as { activeAgentId?: unknown } | null)?.activeAgentId;
  if (typeof id !== "string") return null;
  for (const p of (doc as DocShape | null)?.projects ?? [])
    for (const a of p.agents ?? [])
      if (a.id === id) return a.preserved === true ? null : a.uiMode === "gui" ? "chat" : "terminal";
  return null;
}
