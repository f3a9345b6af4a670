import { useEffect, useState } from "react";
import { errorText, shell, type AppInfo } from "../client/commands";
import type { AppDescriptor } from "./apps";
import type { SettingsRequest } from "./AppShell";
import { updateText, type UpdateState } from "./update";

type Props = {
  request: SettingsRequest;
  apps: AppDescriptor[];
  enabled: Record<string, boolean>;
  update: UpdateState | null;
  saveError: string | null;
  onToggleApp: (id: string, on: boolean) => void;
  onClose: () => void;
};

// The overlay's frame: apps, their pages (filled in by their own work),
// and the build with its update status.
export default function SettingsOverlay({ request, apps, enabled, update, saveError, onToggleApp, onClose }: Props) {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [infoError, setInfoError] = useState<string | null>(null);
  const [page, setPage] = useState<string | null>(request.section);
  useEffect(() => setPage(request.section), [request]);
  useEffect(() => {
    shell.appInfo().then(setInfo, (e) => setInfoError(errorText(e)));
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div className="overlay-backdrop" onClick={onClose}>
      <div className="overlay-panel" role="dialog" aria-label="Settings" onClick={(e) => e.stopPropagation()}>
        <header>
          <h2>Settings</h2>
          <button type="button" aria-label="Close settings" onClick={onClose}>
            ✕
          </button>
        </header>
        <div className="overlay-body">
          <nav aria-label="Settings pages">
            {apps.map((a) => (
              <div key={a.id}>
                <label className="app-toggle">
                  <input type="checkbox" checked={enabled[a.id] === true} onChange={(e) => onToggleApp(a.id, e.target.checked)} />
                  {a.name}
                </label>
                {a.settingsPages.map((p) => (
                  <button key={p.id} type="button" aria-current={page === p.id ? "page" : undefined} onClick={() => setPage(p.id)}>
                    {p.title}
                  </button>
                ))}
              </div>
            ))}
          </nav>
          <section className="overlay-page">
            {saveError && <p role="alert" className="error">{saveError}</p>}
            <p className="mono" id="app-info" data-version={info?.version}>
              {info ? `${info.version} · ${info.channel} · ${info.commit}` : (infoError ?? "…")}
            </p>
            <p className="mono" id="update-state" data-state={update?.state ?? ""}>
              {update ? updateText(update, Date.now()) : ""}
            </p>
          </section>
        </div>
      </div>
    </div>
  );
}
