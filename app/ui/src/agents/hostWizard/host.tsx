// Where the agents view keeps the add-host dialog: opened by the Remote
// hosts settings page (also when it asked before this view was mounted) or
// for a registered host to resume.
import { lazy, Suspense, useEffect, useState } from "react";
import type { AgentsController } from "../controller";
import type { WizardOpen } from "./AddHostWizard";
import type { HostRecord } from "./rules";

const Wizard = lazy(() => import("./AddHostWizard").then((m) => ({ default: m.AddHostWizard })));
type Detail = { host?: HostRecord };
// A request left by a page that opened the dialog before this view was
// mounted: true (an empty dialog) or its detail.
type PendingWindow = Window & { __vuvudazidAddHostPending?: boolean | Detail };

export function AddHostWizardHost({ controller, hosts }: { controller: AgentsController; hosts: { alias?: string }[] }) {
  const [open, setOpen] = useState<WizardOpen>(null);
  useEffect(() => {
    const w = window as PendingWindow;
    const take = (e?: Event) => {
      const pending = w.__vuvudazidAddHostPending;
      w.__vuvudazidAddHostPending = false;
      const d = ((e as CustomEvent | undefined)?.detail ?? (typeof pending === "object" ? pending : undefined)) as Detail | undefined;
      setOpen({ host: d?.host ?? null });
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
