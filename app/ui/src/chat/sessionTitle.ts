// The title the harness session carries (given inside Claude Code) brought
// to the agent's label: asked when the pane is ready and after each turn,
// for an agent on this PC. The native side answers a title only when it
// was written after the last rename made in the app, so a rename here is
// never undone by an older title; the label it gives is not synced back.
import { useEffect } from "react";
import { agents } from "../client/commands";

export type TitleRename = (projectId: string, agentId: string, label: string, syncSession: boolean) => Promise<void>;

export async function syncSessionTitle(projectId: string, agent: { id: string; label: string }, sessionId: string, rename: TitleRename): Promise<string | null> {
  let title: unknown;
  try {
    title = await agents("gui_session_title", { projectId, agentId: agent.id, sessionId });
  } catch (e) {
    console.warn("[vuvudazid] gui_session_title failed", e);
    return null;
  }
  if (typeof title !== "string" || title.trim() === "" || title.trim() === agent.label) return null;
  await rename(projectId, agent.id, title, false);
  return title;
}

export function useSessionTitle(
  rename: TitleRename,
  projectId: string,
  agent: { id: string; label: string; hostId?: string | null },
  sessionId: string | null,
  ready: boolean,
  turns: number,
): void {
  const remote = !!agent.hostId;
  useEffect(() => {
    if (!ready || remote || !sessionId) return;
    void syncSessionTitle(projectId, agent, sessionId, rename);
    // The label is read when asked; a rename of it does not ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, remote, sessionId, turns, projectId, agent.id]);
}
