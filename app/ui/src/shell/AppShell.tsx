import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { shell, type ShellSettings } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import { gatesSettled, gatingApp, nextActive, type AppDescriptor, type SettingsRequest } from "./apps";
import { CaptionButtons } from "./CaptionButtons";
import { ContextMenu } from "./ContextMenu";
import { FolderChooser } from "./FolderChooser";
import { contextOf, displayChord, eventChord, match } from "./chords";
import { currentPlatform } from "./platform";
import { useShellZoom } from "./providers";
import { asUpdateState, type UpdateState } from "./update";
import { earlySettingsNow, takeEarlySettings } from "./earlySettings";
import { fitWindow } from "./windowFit";
import { warmUp } from "./warmUp";

const loadOverlay = () => import("./SettingsOverlay");
const SettingsOverlay = lazy(loadOverlay);

function useInputModality(): void {
  useEffect(() => {
    const el = document.documentElement;
    el.dataset.inputModality = "pointer";
    const key = () => (el.dataset.inputModality = "keyboard");
    const ptr = () => (el.dataset.inputModality = "pointer");
    window.addEventListener("keydown", key, true);
    window.addEventListener("pointerdown", ptr, true);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("pointerdown", ptr, true);
    };
  }, []);
}

function useUpdateState(): UpdateState | null {
  const [u, setU] = useState<UpdateState | null>(null);
  useEffect(() => {
    let gotEvent = false;
    let live = true;
    const sub = subscribe("shell:update-state", (p) => {
      const s = asUpdateState(p);
      if (!s) return;
      gotEvent = true;
      setU(s);
    });
    // Register first, then fetch: an event that beats the answer wins.
    void sub.ready.then(async () => {
      try {
        const s = asUpdateState(await shell.updateState());
        if (live && s && !gotEvent) setU(s);
      } catch {
        // the indicator stays empty
      }
    });
    return () => {
      live = false;
      sub.unlisten();
    };
  }, []);
  return u;
}

// The gate in force; `undefined` while a gate's question is still open.
function useGate(apps: AppDescriptor[]): AppDescriptor | null | undefined {
  const platform = currentPlatform();
  const now = () => (gatesSettled(apps, platform) ? gatingApp(apps, platform) : undefined);
  const [gate, setGate] = useState(now);
  const last = useRef<boolean | null>(null);
  useEffect(() => {
    const check = () => setGate(now());
    const uns = apps.map((a) => a.setupGate?.subscribe(check) ?? (() => {}));
    check();
    return () => uns.forEach((u) => u());
    // now follows apps and platform
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [apps, platform]);
  useEffect(() => {
    if (gate === undefined) return;
    const gated = gate !== null;
    if (last.current !== gated) log.info("shell.setup-gate", { gated });
    last.current = gated;
  }, [gate]);
  return gate;
}

const FALLBACK = (apps: AppDescriptor[]): ShellSettings => ({ schemaVersion: 1, enabledApps: { [apps[0].id]: true }, lastActiveApp: null });

export function AppShell({ apps }: { apps: AppDescriptor[] }) {
  const platform = currentPlatform();
  const zoom = useShellZoom();
  useInputModality();
  const [settings, setSettings] = useState<ShellSettings | null>(earlySettingsNow);
  const [active, setActive] = useState<string | null>(null);
  const [mounted, setMounted] = useState<string[]>([]);
  const [overlay, setOverlay] = useState<SettingsRequest | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const seq = useRef<Record<string, number>>({});
  const update = useUpdateState();
  const gate = useGate(apps);
  const gated = gate !== null;

  const enabled = apps.filter((a) => settings?.enabledApps[a.id] === true).map((a) => a.id);

  useEffect(() => {
    let live = true;
    (takeEarlySettings() ?? shell.load())
      .then((s) => live && setSettings(s))
      .catch(() => {
        log.warn("shell.vuvudazid-load-failed", { apps: apps.length });
        if (live) setSettings(FALLBACK(apps));
      });
    return () => {
      live = false;
    };
  }, []);

  // Layout effects: the active app is chosen and mounted before the first
  // paint after the settings arrive, not one frame per step.
  useLayoutEffect(() => {
    if (!settings) return;
    setActive((cur) => nextActive(enabled, cur, settings.lastActiveApp));
    // enabled follows settings
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings]);

  useLayoutEffect(() => {
    if (active && !mounted.includes(active)) setMounted((m) => [...m, active]);
  }, [active, mounted]);

  // Once per page, after the first frame is on screen.
  useEffect(() => {
    const w = window as Window & { __vuvudazidRevealed?: boolean };
    if (w.__vuvudazidRevealed) return;
    w.__vuvudazidRevealed = true;
    // A hidden window may draw no frames at all: the timer stands in then.
    let done = false;
    const reveal = () => {
      if (done) return;
      done = true;
      performance.mark("shell.reveal");
      shell
        .revealWindow()
        .then(() => {
          document.body.dataset.revealed = "1";
          requestAnimationFrame(fitWindow);
        })
        .catch(() => console.warn("window reveal failed"));
    };
    requestAnimationFrame(reveal);
    setTimeout(reveal, 100);
  }, []);
  useEffect(() => warmUp(["settings_overlay"], loadOverlay), []);

  const switchTo = useCallback(
    (id: string) => {
      if (id === active) return;
      log.info("shell.app-switch", { app: id });
      setActive(id);
      setSettings((s) => (s ? { ...s, lastActiveApp: id } : s));
      shell.setLastActiveApp(id).catch(() => log.warn("shell.last-active-save-failed", { app: id }));
    },
    [active],
  );

  const setAppEnabled = useCallback((id: string, on: boolean) => {
    const app = apps.find((a) => a.id === id);
    if (!app) return;
    log.info("shell.app-enabled", { app: id, enabled: on });
    const n = (seq.current[id] = (seq.current[id] ?? 0) + 1);
    let before: ShellSettings | null = null;
    setSettings((s) => {
      if (!s) return s;
      before = s;
      const clears = !on && s.lastActiveApp === id;
      return { ...s, enabledApps: { ...s.enabledApps, [id]: on }, lastActiveApp: clears ? null : s.lastActiveApp };
    });
    shell.setAppEnabled(id, on).catch(() => {
      const rolledBack = seq.current[id] === n;
      if (rolledBack && before) {
        const prev: ShellSettings = before;
        setSettings((s) =>
          s
            ? {
                ...s,
                enabledApps: { ...s.enabledApps, [id]: prev.enabledApps[id] === true },
                lastActiveApp: s.lastActiveApp === null && prev.lastActiveApp === id ? id : s.lastActiveApp,
              }
            : s,
        );
        setSaveError(`Could not save the ${app.name} setting, so it was switched back.`);
      }
      log.warn("shell.app-enabled-save-failed", { app: id, enabled: on, rolledBack });
    });
  }, []);

  const closeOverlay = useCallback(() => {
    setOverlay(null);
    setSaveError(null);
  }, []);
  const toggleOverlay = useCallback(() => {
    if (gated) return;
    setOverlay((o) => (o ? null : { app: null, section: null, n: 0 }));
    setSaveError(null);
  }, [gated]);

  // Requests from inside the page; the sequence outlives the listener,
  // which is set again on every change of its inputs.
  const requestSeq = useRef(0);
  useEffect(() => {
    const open = (e: Event) => {
      const d = ((e as CustomEvent).detail ?? {}) as { app?: string; section?: string };
      log.info("shell.settings-requested", { app: d.app, section: d.section, gated });
      if (!gated) setOverlay({ app: d.app ?? null, section: d.section ?? null, n: ++requestSeq.current });
    };
    const close = (e: Event) => {
      const d = ((e as CustomEvent).detail ?? {}) as { app?: string };
      log.info("shell.settings-close-requested", { app: d.app });
      closeOverlay();
      if (d.app && enabled.includes(d.app)) switchTo(d.app);
    };
    window.addEventListener("vuvudazid:open-settings", open);
    window.addEventListener("vuvudazid:close-settings", close);
    return () => {
      window.removeEventListener("vuvudazid:open-settings", open);
      window.removeEventListener("vuvudazid:close-settings", close);
    };
  }, [gated, enabled, closeOverlay, switchTo]);

  // Shell-level chords.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const context = contextOf(e.target);
      if (context === "terminal" && platform !== "macos") return;
      const ctx = context === "terminal" ? "terminal" : "global";
      const b = match(eventChord(e, platform), ctx, platform, !(window.getSelection()?.isCollapsed ?? true));
      if (!b) return;
      const m = /^app([1-9])$/.exec(b.action);
      let handled = true;
      if (m) {
        const id = enabled[Number(m[1]) - 1];
        if (!gated && id) switchTo(id);
      } else if (b.action === "toggleSettings") toggleOverlay();
      else if (b.action === "zoomIn") zoom.zoomIn();
      else if (b.action === "zoomOut") zoom.zoomOut();
      else handled = false;
      if (!handled) return;
      log.debug("chord.resolved", { action: b.action, context: ctx, platform });
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [platform, enabled, gated, switchTo, toggleOverlay, zoom]);

  // Whether a gate stands before the apps is not known yet: neither is
  // drawn (a click on an app that a gate then covers would go nowhere).
  if (gate === undefined) return <div className="gate" aria-busy="true" />;
  if (gate?.setupGate) {
    const Screen = gate.setupGate.Screen;
    return (
      <div className="gate">
        <Screen />
        <ContextMenu platform={platform} />
      </div>
    );
  }

  const ready = update?.state === "ready";
  return (
    <div className="shell" data-platform={platform}>
      <nav className="rail" aria-label="Apps">
        <div className="drag titlebar" />
        {apps.filter((a) => enabled.includes(a.id)).map((a) => {
          const Icon = a.icon;
          return (
            <button
              key={a.id}
              type="button"
              className="rail-app"
              aria-label={a.name}
              aria-current={a.id === active ? "page" : undefined}
              onClick={() => switchTo(a.id)}
            >
              <Icon />
            </button>
          );
        })}
        <div className="rail-fill" />
        <button
          type="button"
          className="rail-settings"
          aria-label={ready ? "Quorrin settings — update ready" : "Quorrin settings"}
          aria-pressed={overlay !== null}
          data-update-state={update?.state ?? ""}
          onClick={toggleOverlay}
        >
          <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8">
            <circle cx="12" cy="12" r="3.2" />
            <path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1" />
          </svg>
          {ready && <span className="dot" />}
        </button>
      </nav>
      <main className="apps">
        {platform === "windows" && <CaptionButtons />}
        {apps.filter((a) => mounted.includes(a.id)).map((a) => {
          const Root = a.Root;
          const on = a.id === active;
          return (
            <div key={a.id} className={on ? "app on" : "app"} inert={!on} aria-hidden={!on}>
              <Suspense fallback={null}>
                <Root active={on && overlay === null} />
              </Suspense>
            </div>
          );
        })}
        {settings && enabled.length === 0 && (
          <div className="no-apps">
            <div className="drag" />
            <p>No apps enabled</p>
            <button type="button" onClick={toggleOverlay}>
              {`Open settings (${displayChord("Mod+,", platform)})`}
            </button>
          </div>
        )}
      </main>
      {overlay && (
        <Suspense
          fallback={
            <div className="overlay-backdrop">
              <div className="overlay-panel placeholder-panel" />
            </div>
          }
        >
          <SettingsOverlay
            request={overlay}
            apps={apps}
            enabled={settings?.enabledApps ?? {}}
            update={update}
            saveError={saveError}
            onToggleApp={setAppEnabled}
            onClose={closeOverlay}
          />
        </Suspense>
      )}
      <ContextMenu platform={platform} />
      <FolderChooser />
    </div>
  );
}

