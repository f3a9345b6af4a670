// What a Rere Doru agent's permission modes depend on, asked when its pane
// opens: whether the automated reviewer runs where its Rere Doru runs (the
// "Auto" mode is offered only then), and a profile the session committed
// meanwhile, which the native side adopts into the agent's record (the
// view then takes the record).
import { useEffect, useState } from "react";
import { agents } from "../client/commands";
import type { Mode } from "./harness";

export type MuseState = { autoReview: boolean; agent: { permissionMode?: string } | null };

export function asMuseState(v: unknown): MuseState {
  const o = (v ?? {}) as { autoReview?: unknown; agent?: unknown };
  const agent = o.agent && typeof o.agent === "object" ? (o.agent as { permissionMode?: string }) : null;
  return { autoReview: o.autoReview === true, agent };
}

// The modes shown: hidden ones stay hidden, except "Auto" of a Rere Doru
// agent whose reviewer is there.
export function shownModes(kind: string, modes: readonly Mode[], autoReview: boolean): Mode[] {
  return modes.filter((m) => !m.hidden || (kind === "muse" && m.value === "auto" && autoReview));
}

export function useMusePermissionState(kind: string, projectId: string, agentId: string, onAdopted: (mode: string) => void): boolean {
  const [autoReview, setAutoReview] = useState(false);
  useEffect(() => {
    if (kind !== "muse") return;
    let live = true;
    setAutoReview(false);
    agents("gui_muse_permission_state", { projectId, agentId }).then(
      (v) => {
        if (!live) return;
        const s = asMuseState(v);
        setAutoReview(s.autoReview);
        if (s.agent?.permissionMode) onAdopted(s.agent.permissionMode);
      },
      (e: unknown) => console.warn("[vuvudazid] gui_muse_permission_state failed", e),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind, projectId, agentId]);
  return autoReview;
}
