// The one settings window: the shell's own pages (appearance, apps, about)
// and the pages of each enabled app, over the whole app.
//
// The settings overlay (`shell/SettingsOverlay.tsx`, its own chunk) takes its
// groups and page selection from `shell/settingsRules.ts` (request sequence
// numbers, a switched-off app's page falling back to Appearance, zoom
// commits, the build information checks). The Agents app's pages are another
// chunk (`agents/settings/SettingsPages.tsx`, handed to the overlay as its
// app's `Settings` by the list of apps, `src/apps.tsx`); the defaults page's
// rules are `agents/settings/defaultsRules.ts` (the model options it shares
// with the chat pane's pickers are `chat/models.ts`; the whole object saved on every change,
// the last saved one restored on a refusal), the Runtime page's engine line
// is `engineStatusLine` of `agents/engineTexts.ts`, only the latest of
// overlapping reads applied; its Claude Code block's texts are
// `agents/settings/cliStatus.ts`; the Rere Doru and Codex setup runs are
// `agents/settings/providerRun.ts` (the in-progress flag and run generation
// live at module level, so they outlive the overlay); the Remote hosts and
// Browser pages' words are `agents/settings/hostsRules.ts` and
// `profileRules.ts`. `bench/ui_settings_bench` times a second opening of the overlay
// against a plain dialog of the same size in the same page. The self-updater
// is not built, so the app reports it "disabled" and starts no check
// (`kSelfUpdaterBuilt` in `app/app_internal.h`); the About page then has no
// "Updates" section.
import { Suspense, useEffect, useMemo, useRef, useState } from "react";
import { desktop, shell } from "../client/commands";
import type { AppDescriptor, SettingsRequest } from "./apps";
import { displayChord } from "./chords";
import { currentPlatform } from "./platform";
import { useShellTheme, useShellZoom } from "./providers";
import { asBuildInfo, channelText, commitZoom, laterRequestPage, livePage, openingPage, releaseJobText, settingsGroups, type BuildInfo } from "./settingsRules";
import { releaseNoteLines, updateText, type UpdateState } from "./update";
import { Switch } from "./Switch";
import { ZOOM_STEP } from "./zoom";

// The agents app's pages live in a chunk of their own, loaded on first use.

type Props = {
  request: SettingsRequest;
  apps: AppDescriptor[];
  enabled: Record<string, boolean>;
  update: UpdateState | null;
  saveError: string | null;
  onToggleApp: (id: string, on: boolean) => void;
  onClose: () => void;
};

export default function SettingsOverlay({ request, apps, enabled, update, saveError, onToggleApp, onClose }: Props) {
  const groups = useMemo(() => settingsGroups(apps, enabled), [apps, enabled]);
  const [page, setPage] = useState(() => openingPage(groups, request.app ? request : null));
  const seen = useRef(request.n);
  useEffect(() => {
    if (request.n === seen.current) return;
    seen.current = request.n;
    setPage((cur) => laterRequestPage(groups, request, cur));
    // only a new request moves the page
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request]);
  useEffect(() => {
    setPage((cur) => livePage(groups, cur));
  }, [groups]);

  const dialog = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    dialog.current?.focus();
  }, []);
  // Braces: Chromium's scroll methods return a promise, which must not
  // reach React as a cleanup.
  useEffect(() => {
    void content.current?.scrollTo?.({ top: 0 });
  }, [page]);
  // Escape closes before any other key handler sees it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const selected = groups.flatMap((g) => g.pages.map((p) => ({ g, p }))).find((x) => x.p.key === page) ?? { g: groups[0], p: groups[0].pages[0] };
  const [owner, id] = [selected.g.owner, selected.p.key.slice(selected.g.owner.length + 1)];

  let body: React.ReactNode;
  if (owner === "quorrin") {
    body = id === "appearance" ? <AppearancePage /> : id === "apps" ? <AppsPage apps={apps} enabled={enabled} saveError={saveError} onToggle={onToggleApp} /> : <AboutPage update={update} />;
  } else {
    const Settings = apps.find((a) => a.id === owner)?.Settings;
    body = Settings ? (
      <Suspense fallback={<p className="muted">Loading…</p>}>
        <Settings page={id} request={request} />
      </Suspense>
    ) : null;
  }

  return (
    <div
      className="overlay-backdrop"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="overlay-panel" role="dialog" aria-modal="true" aria-labelledby="settings-heading" tabIndex={-1} ref={dialog}>
        <nav aria-label="Settings sections" className="settings-nav">
          <h2 id="settings-heading">Settings</h2>
          {groups.map((g) => (
            <div key={g.owner} className="settings-group">
              <p className="group-label">{g.label}</p>
              <ul>
                {g.pages.map((p) => (
                  <li key={p.key}>
                    <button type="button" aria-current={p.key === page ? "page" : undefined} data-page={p.key} onClick={() => setPage(p.key)}>
                      {p.label}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </nav>
        <button type="button" className="settings-close" aria-label="Close settings" onClick={onClose}>
          ✕
        </button>
        <div className="overlay-page" ref={content} data-page={page}>
          <h3>{selected.p.label}</h3>
          {selected.p.description && <p className="muted page-description">{selected.p.description}</p>}
          {body}
        </div>
      </div>
    </div>
  );
}

function Row({ label, description, children, error }: { label: string; description?: string; children: React.ReactNode; error?: string | null }) {
  return (
    <div className="settings-row">
      <div className="row-text">
        <span className="row-label">{label}</span>
        {description && <span className="muted">{description}</span>}
        {error && (
          <span role="alert" className="error">
            {error}
          </span>
        )}
      </div>
      <div className="row-control">{children}</div>
    </div>
  );
}

function AppearancePage() {
  const platform = currentPlatform();
  const { theme, toggleTheme } = useShellTheme();
  const { zoom, setZoom, resetZoom } = useShellZoom();
  const [field, setField] = useState(String(Math.round(zoom * 100)));
  useEffect(() => {
    setField(String(Math.round(zoom * 100)));
  }, [zoom]);
  const commit = () => {
    const r = commitZoom(field, zoom);
    if (r.zoom !== zoom) setZoom(r.zoom);
    setField(r.field);
  };
  return (
    <div className="settings-rows">
      <Row label="Dark mode" description="Applies to every app in this window.">
        <Switch label="Dark mode" on={theme === "dark"} onChange={toggleTheme} />
      </Row>
      <Row label="Zoom" description={`${displayChord("Mod+=", platform)} and ${displayChord("Mod+-", platform)} step it ${Math.round(ZOOM_STEP * 100)}% at a time.`}>
        <input
          type="number"
          aria-label="Zoom percentage"
          min={50}
          max={200}
          step={5}
          value={field}
          onChange={(e) => setField(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => e.key === "Enter" && commit()}
        />
        <span>%</span>
        <button type="button" title="Back to 100%" disabled={zoom === 1} onClick={resetZoom}>
          Reset
        </button>
      </Row>
      {platform === "windows" && <TrayRow />}
    </div>
  );
}

function TrayRow() {
  const [on, setOn] = useState(true);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    shell
      .load()
      .then((s) => {
        const v = (s as { windows?: { closeToTray?: unknown } }).windows?.closeToTray;
        if (live) setOn(v !== false);
      })
      .catch(() => console.warn("[vuvudazid] close-to-tray read failed"));
    return () => {
      live = false;
    };
  }, []);
  const label = "Keep running in the tray when the window is closed";
  return (
    <Row label={label} description="Quit from the tray icon's menu." error={error}>
      <Switch
        label={label}
        on={on}
        onChange={(v) => {
          const prev = on;
          setOn(v);
          setError(null);
          shell.setCloseToTray(v).catch(() => {
            setOn(prev);
            setError("Couldn't save this setting. Try again.");
          });
        }}
      />
    </Row>
  );
}

function AppsPage({ apps, enabled, saveError, onToggle }: { apps: AppDescriptor[]; enabled: Record<string, boolean>; saveError: string | null; onToggle: (id: string, on: boolean) => void }) {
  return (
    <div className="settings-rows">
      {apps.map((a) => {
        const Icon = a.icon;
        return (
          <div className="settings-row" key={a.id}>
            <span className="app-icon">
              <Icon />
            </span>
            <span className="row-label">{a.name}</span>
            <div className="row-control">
              <Switch label={`Enable ${a.name}`} on={enabled[a.id] === true} onChange={(v) => onToggle(a.id, v)} />
            </div>
          </div>
        );
      })}
      {saveError && (
        <p role="alert" className="error">
          {saveError}
        </p>
      )}
    </div>
  );
}

function AboutPage({ update }: { update: UpdateState | null }) {
  const [info, setInfo] = useState<BuildInfo | "unknown" | null>(null);
  const [job, setJob] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    shell.appInfo().then(
      (v) => live && setInfo(asBuildInfo(v) ?? "unknown"),
      () => live && setInfo("unknown"),
    );
    shell.releaseJobStatus().then(
      (v) => live && setJob(releaseJobText(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="settings-rows">
      {update && update.state !== "disabled" && <UpdatesSection update={update} />}
      <section aria-label="This build">
        <h4>This build</h4>
        {info === "unknown" && <p id="app-info">Version unknown</p>}
        {info && info !== "unknown" && (
          <dl id="app-info" data-version={info.version}>
            <dt>Version</dt>
            <dd>{info.version}</dd>
            <dt>Channel</dt>
            <dd>{channelText(info)}</dd>
            <dt>Commit</dt>
            <dd className="mono">{info.commit}</dd>
            {job && (
              <>
                <dt>Last nightly job</dt>
                <dd>{job}</dd>
              </>
            )}
          </dl>
        )}
        {info && info !== "unknown" && info.otherChannel && (
          <button
            type="button"
            className="link"
            onClick={() => desktop.openUrl(info.otherChannel!.downloadUrl).catch(() => console.warn("[vuvudazid] open download url failed"))}
          >
            {`Get ${info.otherChannel.name}`}
          </button>
        )}
      </section>
    </div>
  );
}

function UpdatesSection({ update }: { update: UpdateState }) {
  const [busy, setBusy] = useState(false);
  const [notes, setNotes] = useState(false);
  const text = updateText(update, Date.now());
  const ready = update.state === "ready";
  const lines = ready ? releaseNoteLines((update as { notes?: string }).notes ?? "") : [];
  return (
    <section aria-label="Updates">
      <h4>Updates</h4>
      <Row label="">
        <span id="update-state" data-state={update.state} role={update.state === "failed" ? "alert" : undefined}>
          {text}
        </span>
        {ready ? (
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              shell.updateRestart().finally(() => setBusy(false));
            }}
          >
            Restart to update
          </button>
        ) : (
          <button
            type="button"
            disabled={["checking", "downloading", "installing"].includes(update.state)}
            onClick={() => shell.updateCheck().catch(() => console.warn("[vuvudazid] update check failed"))}
          >
            Check now
          </button>
        )}
      </Row>
      {lines.length > 0 && (
        <>
          <button type="button" className="link" aria-expanded={notes} onClick={() => setNotes((n) => !n)}>
            What's new
          </button>
          {notes && (
            <ul>
              {lines.map((l, i) => (
                <li key={i}>{l}</li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}
