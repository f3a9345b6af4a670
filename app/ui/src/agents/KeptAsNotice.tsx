// Tells that an unreadable agents.json was moved aside before it was written
// over: follows "agents:vuvudazid-quarantined" (and the first read of
// vuvudazid_compat, for a page that came after the event).
import { useEffect, useState } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";

type Kept = { file: string; keptAs: string };

function keptOf(p: unknown, file = "agents.json"): Kept | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.keptAs !== "string" || !o.keptAs) return null;
  return { file: typeof o.file === "string" && o.file ? o.file : file, keptAs: o.keptAs };
}

export function keptAsText(k: Kept): string {
  return `${k.file} could not be read. Its contents were kept as ${k.keptAs} and a new ${k.file} was started.`;
}

export function KeptAsNotice() {
  const [kept, setKept] = useState<Kept | null>(null);
  const [hidden, setHidden] = useState<string | null>(null);
  useEffect(() => {
    let got = false;
    let live = true;
    const sub = subscribe("agents:vuvudazid-quarantined", (p) => {
      const k = keptOf(p);
      if (!k) return;
      got = true;
      setKept(k);
    });
    void sub.ready.then(() =>
      agents("vuvudazid_compat")
        .then((p) => {
          const k = keptOf(p);
          if (live && k && !got) setKept(k);
        })
        .catch(() => {}),
    );
    return () => {
      live = false;
      sub.unlisten();
    };
  }, []);
  if (!kept || hidden === kept.keptAs) return null;
  return (
    <div className="update-banner tone-warn" role="status" aria-label="Document kept aside">
      <span>{keptAsText(kept)}</span>
      <button type="button" className="icon" aria-label="Dismiss" onClick={() => setHidden(kept.keptAs)}>
        ×
      </button>
    </div>
  );
}
