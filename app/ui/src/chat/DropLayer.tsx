// Files dragged over the window: an overlay over the agent in front while
// they hover, and on the drop the paths go to that agent, attached to a
// chat agent's composer or typed into a terminal agent's terminal.
import { useEffect, useRef, useState } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import "./drops.css";
import { DRAG_DROP_EVENT, dropClaimer, dropRoute, handDrop, isImagePath, parseDragDrop, terminalDropText } from "./drops";

type Target = { id: string; label: string; uiMode?: string | null; hostId?: string | null } | null;

async function typeIntoTerminal(agent: NonNullable<Target>, paths: string[]) {
  let typed = paths;
  if (agent.hostId) {
    // The host cannot read this PC's files: pictures are copied there first.
    const landed = await Promise.all(
      paths.filter(isImagePath).map((p) =>
        agents("upload_remote_paste_file", { agentId: agent.id, localPath: p }).catch((e) => {
          log.warn("file_drop_upload_failed", { agent: agent.id, error: String(e) });
          return "";
        }),
      ),
    );
    typed = landed;
  }
  const text = terminalDropText(typed);
  if (text) await agents("write_to_pty", { agentId: agent.id, data: text }).catch((e) => log.warn("file_drop_write_failed", { agent: agent.id, error: String(e) }));
}

export function DropLayer({ appActive, agent }: { appActive: boolean; agent: Target }) {
  const [over, setOver] = useState(false);
  const now = useRef({ appActive, agent });
  now.current = { appActive, agent };
  useEffect(() => {
    const sub = subscribe(DRAG_DROP_EVENT, (raw) => {
      const ev = parseDragDrop(raw);
      if (!ev) return;
      const { appActive: act, agent: a } = now.current;
      const taker = dropClaimer();
      if (taker) {
        setOver(false);
        if (ev.type !== "drop") return;
        log.info("file_drop", { files: ev.paths.length, active: act, target: "none", surface: "none", remote: false });
        if (act) taker(ev.paths);
        return;
      }
      const route = dropRoute(act, a);
      if (ev.type === "leave") return setOver(false);
      if (ev.type !== "drop") return setOver(!route.ignored && ev.paths.length > 0);
      setOver(false);
      log.info("file_drop", { files: ev.paths.length, active: act, target: route.target, surface: route.surface, remote: route.remote });
      if (route.ignored || !a) return;
      if (route.surface === "chat") handDrop(a.id, ev.paths);
      else void typeIntoTerminal(a, ev.paths);
    });
    return () => sub.unlisten();
  }, []);
  // The page's own drag of a file would open it in the window: never.
  useEffect(() => {
    const stop = (e: DragEvent) => {
      if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
    };
    window.addEventListener("dragover", stop);
    window.addEventListener("drop", stop);
    return () => {
      window.removeEventListener("dragover", stop);
      window.removeEventListener("drop", stop);
    };
  }, []);
  if (!over || !agent) return null;
  return (
    <div className="drop-overlay" role="status" aria-label="Drop files">
      <p>{agent.uiMode === "terminal" ? `Drop to type the paths into ${agent.label}'s terminal` : `Drop to attach to ${agent.label}`}</p>
    </div>
  );
}
