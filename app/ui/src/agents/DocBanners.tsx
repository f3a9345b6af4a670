// The document's banner under the panes: a newer-schema or read-only
// document. It follows "agents:vuvudazid-compat"; a page that came after the
// last event learns the state from one read of vuvudazid_compat, asked once
// the listener stands, and an event heard first is never undone by that
// read.
import { useEffect, useState } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import { CompatBanner } from "./CompatBanner";
import { type Compat, compatOf } from "./compat";

export function DocBanners() {
  const [compat, setCompat] = useState<Compat | null>(null);
  useEffect(() => {
    let live = true;
    let heard = false;
    const sub = subscribe("agents:vuvudazid-compat", (p) => {
      const c = compatOf(p);
      if (!c) return;
      heard = true;
      setCompat(c);
    });
    void sub.ready.then(() => {
      if (!live) return;
      agents("vuvudazid_compat")
        .then((p) => {
          if (!live) return;
          const c = compatOf(p);
          if (c && !heard) setCompat(c);
        })
        .catch((e) => console.warn("[vuvudazid] vuvudazid_compat failed", e));
    });
    return () => {
      live = false;
      sub.unlisten();
    };
  }, []);
  return (
    <div className="doc-banners">
      <CompatBanner compat={compat} />
    </div>
  );
}
