// Tells that an unreadable agents.json was moved aside before it was written
// over (the copy's name followed by DocBanners), until the person dismisses
// it.
import { useState } from "react";

export type Kept = { file: string; keptAs: string };

// The "agents:vuvudazid-quarantined" payload or the answer of
// vuvudazid_compat; null when it names no copy.
export function keptOf(p: unknown, file = "agents.json"): Kept | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.keptAs !== "string" || !o.keptAs) return null;
  return { file: typeof o.file === "string" && o.file ? o.file : file, keptAs: o.keptAs };
}

export function keptAsText(k: Kept): string {
  return `${k.file} could not be read. Its contents were kept as ${k.keptAs} and a new ${k.file} was started.`;
}

export function KeptAsNotice({ kept }: { kept: Kept | null }) {
  const [hidden, setHidden] = useState<string | null>(null);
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
