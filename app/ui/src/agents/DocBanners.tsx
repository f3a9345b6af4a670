// The document's banners under the panes: an unreadable agents.json kept
// aside, and a newer-schema or read-only document. Each follows its event
// ("agents:vuvudazid-quarantined", "agents:vuvudazid-compat"); a page that
// came after the last event learns both from one read of vuvudazid_compat,
// asked once both listeners stand, and an event heard first is never undone
// by that read.
import { useEffect, useState } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import { CompatBanner } from "./CompatBanner";
import { type Compat, compatOf } from "./compat";
import { type Kept, KeptAsNotice, keptOf } from "./KeptAsNotice";

export function DocBanners() {
  const [compat, setCompat] = useState<Compat | null>(null);
  const [kept, setKept] = useState<Kept | null>(null);
  useEffect(() => {
    let live = true;
    let heardCompat = false;
    let heardKept = false;
    const compatSub = subscribe("agents:vuvudazid-compat", (p) => {
      const c = compatOf(p);
      if (!c) return;
      heardCompat = true;
      setCompat(c);
    });
    const keptSub = subscribe("agents:vuvudazid-quarantined", (p) => {
      const k = keptOf(p);
      if (!k) return;
      heardKept = true;
      setKept(k);
    });
    void Promise.all([compatSub.ready, keptSub.ready]).then(() => {
      if (!live) return;
      agents("vuvudazid_compat")
        .then((p) => {
          if (!live) return;
          const c = compatOf(p);
          if (c && !heardCompat) setCompat(c);
          const k = keptOf(p);
          if (k && !heardKept) setKept(k);
        })
        .catch((e) => console.warn("[vuvudazid] vuvudazid_compat failed", e));
    });
    return () => {
      live = false;
      compatSub.unlisten();
      keptSub.unlisten();
    };
  }, []);
  return (
    <div className="doc-banners">
      <KeptAsNotice kept={kept} />
      <CompatBanner compat={compat} />
    </div>
  );
}
