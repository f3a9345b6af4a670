// Whether the page will show a terminal soon, read from the agents
// document and the UI state it asks for as it starts: "now" when the agent
// in front is a terminal agent (its view's code and font are fetched at
// once, beside the agents view's own start, instead of when its pane
// mounts), "idle" when some other agent is one (fetched once the page is
// idle, so a click on its row finds the code there), else null. Kept free
// of imports: the page's entry reads it.
type AgentLike = { id?: unknown; uiMode?: unknown; preserved?: unknown };
type DocLike = { projects?: { agents?: AgentLike[] }[] };

const isTerminal = (a: AgentLike) => typeof a === "object" && a !== null && typeof a.id === "string" && a.uiMode !== "gui" && a.preserved !== true;

export function terminalAhead(doc: unknown, uiState: unknown): "now" | "idle" | null {
  const projects = (doc as DocLike | null)?.projects;
  if (!Array.isArray(projects)) return null;
  const agents = projects.flatMap((p) => (Array.isArray(p?.agents) ? p.agents : []));
  const front = (uiState as { activeAgentId?: unknown } | null)?.activeAgentId;
  const shown = typeof front === "string" ? agents.find((a) => a?.id === front) : undefined;
  if (shown && isTerminal(shown)) return "now";
  return agents.some(isTerminal) ? "idle" : null;
}
