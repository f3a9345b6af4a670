// The engine update banner: follows "tillerd:update" (and the first read
// of gui_tillerd_update), with its snooze and hiding rules.
import { useEffect, useMemo, useState } from "react";
import { agents, errorText } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import {
  INITIAL_UPDATE,
  SNOOZE_KEY,
  SNOOZE_MS,
  UPDATED_HIDE_MS,
  asEngineUpdate,
  bannerFor,
  bannerKey,
  namer,
  refusalReason,
  type EngineUpdate,
} from "./engineTexts";
import type { Snapshot } from "./controller";

function readSnooze(): number {
  try {
    return Number(localStorage.getItem(SNOOZE_KEY) ?? "0") || 0;
  } catch {
    return 0;
  }
}

export function useEngineUpdate(): EngineUpdate {
  const [u, setU] = useState<EngineUpdate>(INITIAL_UPDATE);
  useEffect(() => {
    let got = false;
    let live = true;
    const sub = subscribe("tillerd:update", (p) => {
      const v = asEngineUpdate(p);
      if (!v) return;
      got = true;
      setU(v);
    });
    void sub.ready.then(() =>
      agents("gui_tillerd_update")
        .then((p) => {
          const v = asEngineUpdate(p);
          if (live && v && !got) setU(v);
        })
        .catch(() => {}),
    );
    return () => {
      live = false;
      sub.unlisten();
    };
  }, []);
  return u;
}

export function UpdateBanner({ snap }: { snap: Snapshot }) {
  const u = useEngineUpdate();
  const [hiddenKey, setHiddenKey] = useState<string | null>(null);
  const [snoozed, setSnoozed] = useState(readSnooze);
  const [asking, setAsking] = useState(false);
  const [updatedGone, setUpdatedGone] = useState<string | null>(null);
  const key = bannerKey(u);
  useEffect(() => {
    if (u.kind === "current" || u.kind === "updated") {
      try {
        localStorage.removeItem(SNOOZE_KEY);
      } catch {
        // the snooze stays; it ends by itself
      }
      setSnoozed(0);
    }
    if (u.kind === "updated") {
      const t = setTimeout(() => setUpdatedGone(key), UPDATED_HIDE_MS);
      return () => clearTimeout(t);
    }
  }, [u.kind, key]);
  const labels = useMemo(() => new Map(snap.doc.projects.flatMap((p) => p.agents.map((a) => [a.id, a.label] as const))), [snap.doc]);
  const b = bannerFor(u, namer(labels, snap.activeAgentId));
  if (!b || hiddenKey === key || updatedGone === key) return null;
  if (u.kind === "waiting" && snoozed > Date.now()) return null;
  const run = async () => {
    setAsking(false);
    log.info("tillerd_update_now", { from: u.kind });
    try {
      await agents("gui_tillerd_update_now");
    } catch (e) {
      log.warn("tillerd_update_now_refused", { reason: refusalReason(errorText(e)) });
    }
  };
  const dismiss = () => {
    if (u.kind === "waiting") {
      const until = Date.now() + SNOOZE_MS;
      try {
        localStorage.setItem(SNOOZE_KEY, String(until));
      } catch {
        // snoozed for this page only
      }
      setSnoozed(until);
    } else setHiddenKey(key);
  };
  return (
    <div className={`update-banner tone-${b.tone}`} role="status" aria-label="Engine update" data-kind={u.kind}>
      <span title={b.tooltip ?? undefined}>{b.text}</span>
      {b.action &&
        (asking && b.confirm ? (
          <span className="confirm">
            {b.confirm}
            <button type="button" onClick={() => void run()}>
              {b.action}
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              Cancel
            </button>
          </span>
        ) : (
          <button type="button" onClick={() => (b.confirm ? setAsking(true) : void run())}>
            {b.action}
          </button>
        ))}
      <button type="button" className="icon" aria-label="Dismiss" onClick={dismiss}>
        ×
      </button>
    </div>
  );
}
