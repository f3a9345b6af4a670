// Where the agents view keeps the add-host dialog: opened by the Remote
// hosts settings page (also when it asked before this view was mounted) or
// for a registered host to resume.
import { lazy, Suspense, useEffect, useState } from "react";
import type { AgentsController } from "../controller";
import type { HostRecord } from "./rules";

const Wizard = lazy(() => import("./AddHostWizard").then((m) => ({ default: m.AddHostWizard })));
type PendingWindow = Window & { __vuvudazidAddHostPending?: boolean };

export function AddHostWizardHost({ controller, hosts }: { controller: AgentsController; hosts: { alias?: string }[] }) {
  const [open, setOpen] = useState<{ host: HostRecord | null } | null>(null);
  useEffect(() => {
    const w = window as PendingWindow;
    const take = (e?: Event) => {
      w.__vuvudazidAddHostPending = false;
      const host = ((e as CustomEvent | undefined)?.detail as { host?: HostRecord } | undefined)?.host ?? null;
      setOpen({ host });
    };
    if (w.__vuvudazidAddHostPending) take();
    window.addEventListener("agents:open-add-host", take);
    return () => window.removeEventListener("agents:open-add-host", take);
  }, []);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <Wizard controller={controller} open={open} registered={hosts.map((h) => h.alias ?? "").filter(Boolean)} onClose={() => setOpen(null)} />
    </Suspense>
  );
}
