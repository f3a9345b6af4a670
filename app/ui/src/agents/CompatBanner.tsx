// The document's compatibility banner: a newer-schema or read-only document
// is announced while it lasts. Follows "agents:vuvudazid-compat" and, for a
// page that came after the last event, the first read of vuvudazid_compat.
import { useEffect, useState } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import { type Compat, compatBanner, compatOf } from "./compat";

export function CompatBanner() {
  const [compat, setCompat] = useState<Compat | null>(null);
  useEffect(() => {
    let heard = false;
    let live = true;
    const sub = subscribe("agents:vuvudazid-compat", (p) => {
      const c = compatOf(p);
      if (!c) return;
      heard = true;
      setCompat(c);
    });
    void sub.ready.then(() =>
      agents("vuvudazid_compat")
        .then((p) => {
          const c = compatOf(p);
          if (live && c && !heard) setCompat(c);
        })
        .catch((e) => console.warn("[vuvudazid] vuvudazid_compat failed", e)),
    );
    return () => {
      live = false;
      sub.unlisten();
    };
  }, []);
  const b = compatBanner(compat);
  if (!b) return null;
  return (
    <div className="update-banner tone-warn compat-banner" role="status" aria-label="Document compatibility">
      <strong>{b.title}</strong>
      <span>{b.text}</span>
    </div>
  );
}
