// The line of status chips under the composer.
import { useEffect, useState } from "react";
import { agents } from "../client/commands";
import type { Agent } from "../client/document";
import { contextChip, paceChip, scopedChip, sessionChip, weeklyChip, type Chip } from "./chips";
import type { ChatState } from "./state";

const BRANCH_POLL_MS = 2000;

function useBranch(projectId: string, agentId: string, active: boolean): string | null {
  const [branch, setBranch] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const read = () => {
      if (document.visibilityState !== "visible") return;
      agents("gui_branch", { projectId, agentId })
        .then((b) => live && setBranch(typeof b === "string" ? b : null))
        .catch(() => {});
    };
    read();
    if (!active) return () => void (live = false);
    const t = setInterval(read, BRANCH_POLL_MS);
    window.addEventListener("focus", read);
    return () => {
      live = false;
      clearInterval(t);
      window.removeEventListener("focus", read);
    };
  }, [projectId, agentId, active]);
  return branch;
}

function ChipView({ c, name }: { c: Chip; name: string }) {
  return (
    <span className={`chip tone-${c.tone}`} title={c.hint} data-chip={name}>
      {c.text}
    </span>
  );
}

export function Chips({ state, agent, projectId, active }: { state: ChatState; agent: Agent; projectId: string; active: boolean }) {
  const branch = useBranch(projectId, agent.id, active);
  const now = Math.floor(Date.now() / 1000);
  const r = state.lastResult;
  const scoped = scopedChip(state.quota.scoped, now, Date.now());
  const window = r?.contextWindow ?? (state.model ? state.contextWindows[state.model] : undefined) ?? null;
  return (
    <div className="chips" aria-label="Session status">
      <span className="chip" data-chip="branch" title={branch ? `Branch ${branch}` : "No git branch — the vuvudazid is not a git work tree, or is still being prepared."}>
        {branch ?? "no branch"}
      </span>
      <ChipView name="session" c={sessionChip(state.quota.fiveHour, now)} />
      <ChipView name="pace" c={paceChip(state.quota.fiveHour, now)} />
      <ChipView name="weekly" c={weeklyChip(state.quota.sevenDay, now)} />
      {scoped && <ChipView name="scoped" c={scoped} />}
      <ChipView name="context" c={contextChip(r?.contextTokens ?? state.liveContextTokens, window)} />
    </div>
  );
}
