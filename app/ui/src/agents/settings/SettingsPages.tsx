// The Agents app's settings pages: Models & defaults, Runtime, Remote
// hosts and Browser. A command this build does not have yet shows calmly
// as not available, never as a failure.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { agents, desktop, errorText } from "../../client/commands";
import { subscribe } from "../../client/listen";
import { refusalFor, refusalText, splitRefusal, thisPcOnlyText } from "../../client/refusals";
import type { SettingsRequest } from "../../shell/apps";
import { Switch } from "../../shell/Switch";
import { asEngineUpdate, confirmText, engineStatusLine, LatestOnly, statusLine, type EngineStatus, type EngineUpdate } from "../engineTexts";
import {
  asLiveRows,
  autoResume,
  currentEffort,
  currentModel,
  DESCRIPTORS,
  effortLabel,
  modelOptions,
  offersDefaultEffort,
  optionText,
  shownHarnesses,
  storedHarness,
  storedSurface,
  withField,
  withMapEntry,
  type AgentDefaults,
  type LiveRow,
} from "./defaultsRules";
import { harnessName, type Descriptor } from "../../chat/harness";
import { asCliStatus, cliSummary, deviceLine, deviceName, type CliStatus } from "./cliStatus";
import { readinessLine, thisPcReady } from "./thisPcReadiness";
import { getChecklist, subscribeChecklist } from "../../setup/store";
import { TITLES } from "../../setup/checklist";
import { OPEN_PANEL_EVENT, thisPcSetupApplies, useThisPcStepsLeft } from "../../setup/gate";
import { currentPlatform } from "../../shell/platform";
import { deleteQuestion, MAC_NOTE, profileError, removeProfileError } from "./profileRules";
import { asTailnet, EMPTY_TAILNET, historyChanged, hostLine, hostsDiffer, removeError, selfLine, type History, type Tailnet } from "./hostsRules";
import { asProviderStatus, beginRun, endRun, errorFor, inProgress, isCurrent, mark, nextStep, ownsLogin, PROVIDER_TEXTS, startSteps, STEPS, type ProviderStatus, type Step, type Steps } from "./providerRun";
import { HarnessLines } from "../hostWizard/HarnessLines";
import { harnessLinesFromRecord, historyText, type HistoryStage, type HostRecord } from "../hostWizard/rules";
import { recheckHosts } from "./hostRecheck";


// The Runtime, Remote hosts and Browser pages' listeners: one that cannot be
// registered is said on the console, and the page works without it.
function pageListen<T = unknown>(event: string, fn: (payload: T) => void) {
  return subscribe<T>(event, fn, { onError: (_e, threw) => console.warn(`[vuvudazid] ${event} listen ${threw ? "threw" : "failed"}`) });
}

export default function SettingsPages({ page, request }: { page: string; request: SettingsRequest }) {
  if (page === "models") return <ModelsPage request={request} />;
  if (page === "runtime") return <RuntimePage />;
  if (page === "remote-hosts") return <HostsPage />;
  if (page === "browser") return <BrowserPage />;
  return null;
}

// Models & defaults ------------------------------------------------------------
function ModelsPage({ request }: { request: SettingsRequest }) {
  const providers = useRef<HTMLElement>(null);
  // Windows runs no harness itself: its cards tell those of This PC's
  // engine, from This PC's set-up, wherever the app is that Windows side
  // (on this machine too, its engine in the stand-ins' distribution).
  const windows = thisPcSetupApplies(currentPlatform());
  useEffect(() => {
    if (request.section === "model-providers") providers.current?.scrollIntoView({ behavior: "smooth", block: "start" });
  }, [request]);
  return (
    <>
      <DefaultsBlock />
      <section ref={providers} data-section="model-providers" aria-labelledby="providers-heading">
        <h4 id="providers-heading">Model providers</h4>
        <p className="muted">Where your threads' models come from.</p>
        <ThisPcStepsLeft />
        {(["claude", "muse", "codex"] as const).map((kind) =>
          windows ? (
            <ThisPcEngineCard key={kind} kind={kind} />
          ) : kind === "claude" ? (
            <ProviderCard key={kind} kind={kind} name={harnessName(kind, "full")} />
          ) : (
            <SetupCard key={kind} kind={kind} />
          ),
        )}
      </section>
    </>
  );
}

// This PC's set-up steps the gate let through undone (signing in to Claude,
// git): the checklist opens over the agents view from here.
const openThisPcSetup = () => {
  window.dispatchEvent(new CustomEvent(OPEN_PANEL_EVENT));
  window.dispatchEvent(new CustomEvent("vuvudazid:close-settings", { detail: { app: "agents" } }));
};

function ThisPcStepsLeft() {
  const left = useThisPcStepsLeft();
  if (left.length === 0) return null;
  const open = openThisPcSetup;
  return (
    <div className="provider-card" data-provider="thispc">
      <strong>This PC</strong>
      <p role="status">{`Set-up steps left: ${left.map((id) => TITLES[id]).join(" · ")}`}</p>
      <button type="button" onClick={open}>
        Set up This PC
      </button>
    </div>
  );
}

// A harness of This PC's engine, as the Windows side shows it: where This
// PC's set-up stands, never a sign-in of Windows' own.
function ThisPcEngineCard({ kind }: { kind: "claude" | "muse" | "codex" }) {
  const name = harnessName(kind, "full");
  const { steps } = useSyncExternalStore(subscribeChecklist, getChecklist);
  let parts: string[];
  let setUp = false;
  if (steps.engine.status !== "done") {
    parts = ["Not set up yet"];
    setUp = true;
  } else if (kind === "claude") {
    const signedIn = steps.claude.status === "done";
    parts = signedIn ? ["Ready", "Installed in This PC's engine", "Signed in to Claude"] : ["Installed in This PC's engine", "Not signed in"];
    setUp = !signedIn;
  } else parts = ["Comes with This PC's engine", "Signs in from a This PC thread"];
  return (
    <div className="provider-card" data-provider={kind}>
      <strong>{name}</strong>
      <p role="status">{parts.join(" · ")}</p>
      {setUp && (
        <button type="button" onClick={openThisPcSetup}>
          Set up This PC
        </button>
      )}
      <p className="muted">{`Windows itself doesn't need ${name}: This PC's threads use the one in its engine.`}</p>
    </div>
  );
}

function DefaultsBlock() {
  const [shown, setShown] = useState<AgentDefaults | null>(null);
  const saved = useRef<AgentDefaults | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [caps, setCaps] = useState<unknown>(null);
  const [live, setLive] = useState<Record<string, LiveRow[]>>({});
  useEffect(() => {
    let on = true;
    agents("agent_defaults_get").then(
      (d) => {
        if (!on) return;
        saved.current = d ?? {};
        setShown(d ?? {});
      },
      () => {
        console.warn("[vuvudazid] failed to load agent defaults");
        if (on) setLoadError(true);
      },
    );
    agents("gui_capabilities").then(
      (c) => on && setCaps(c),
      () => {},
    );
    return () => {
      on = false;
    };
  }, []);
  const harnesses = shownHarnesses(caps);
  // The first shown harness that lists its models live: Codex.
  const liveKind = harnesses.find((d) => d.kind === "codex")?.kind;
  useEffect(() => {
    if (!liveKind) return;
    let on = true;
    agents("gui_harness_models", { kind: liveKind, hostId: null }).then(
      (v) => {
        const rows = asLiveRows(v);
        if (on && rows) setLive((l) => ({ ...l, [liveKind]: rows }));
      },
      () => {},
    );
    return () => {
      on = false;
    };
  }, [liveKind]);

  const save = (next: AgentDefaults) => {
    setShown(next);
    setError(null);
    agents("agent_defaults_set", { defaults: next }).then(
      () => (saved.current = next),
      (e) => {
        console.warn("[vuvudazid] failed to save agent defaults");
        setShown(saved.current);
        const t = errorText(e);
        const mapped = refusalText(t);
        setError(mapped !== t ? mapped : "Could not save. Reverted to the last saved value.");
      },
    );
  };
  const off = shown === null;
  const s = shown ?? {};
  const h = storedHarness(s);
  const known = DESCRIPTORS.some((d) => d.kind === h);
  const terminalSurface = (caps as { terminalSurface?: unknown } | null)?.terminalSurface === true;
  return (
    <section aria-labelledby="defaults-heading" className="defaults" data-loaded={!off}>
      <h4 id="defaults-heading">New agent defaults</h4>
      <p className="muted">Applied when an agent is created. Existing agents keep the model, effort and surface they were created with.</p>
      {loadError && <p className="error">Could not load the current defaults.</p>}
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
      <label className="field">
        <span>Harness</span>
        <select aria-label="Harness" disabled={off} value={h} onChange={(e) => save(withField(s, "harness", e.target.value))}>
          {!known && (
            <option value={h} disabled>
              {`${h} (newer version)`}
            </option>
          )}
          {DESCRIPTORS.map((d) => (
            <option key={d.kind} value={d.kind}>
              {d.label}
            </option>
          ))}
        </select>
      </label>
      {harnesses.map((d) => (
        <HarnessFields key={d.kind} d={d} s={s} off={off} live={live[d.kind] ?? null} save={save} />
      ))}
      {terminalSurface && (
        <label className="field">
          <span>Surface</span>
          <select aria-label="Surface" disabled={off} value={storedSurface(s)} onChange={(e) => save(withField(s, "uiMode", e.target.value))}>
            {storedSurface(s) === "unknown" && (
              <option value="unknown" disabled>
                {`${s._preserved?.uiMode ?? "unknown"} (newer version)`}
              </option>
            )}
            <option value="gui">Chat (GUI)</option>
            <option value="terminal">Terminal</option>
          </select>
          <span className="muted">
            New agents follow this build's own surface unless you choose otherwise — terminal where the terminal exists, chat where it does not. Every agent can be switched either way afterwards, and agents that already exist are never moved — a live terminal cannot be adopted by the chat surface.
          </span>
        </label>
      )}
      <h4>Usage limits</h4>
      <div className="settings-row">
        <div className="row-text">
          <span className="row-label">Auto-resume after a usage limit</span>
          <span className="muted">
            When a chat agent stops on a usage limit, it continues on its own once the limit resets. Messages you send while it waits are queued and go out at the reset either way. Applies to every chat agent.
          </span>
        </div>
        <Switch label="Auto-resume after a usage limit" on={autoResume(s)} disabled={off} onChange={(v) => save(withField(s, "autoResumeAtUsageLimit", v))} />
      </div>
    </section>
  );
}

function HarnessFields({ d, s, off, live, save }: { d: Descriptor; s: AgentDefaults; off: boolean; live: LiveRow[] | null; save: (n: AgentDefaults) => void }) {
  const opts = modelOptions(d, live);
  const cur = currentModel(d, s);
  return (
    <fieldset className="harness-fields" data-harness={d.kind}>
      <legend>{d.label}</legend>
      {opts.length > 1 && (
        <label className="field">
          <span>Default model</span>
          <select aria-label={`${d.label} default model`} disabled={off} value={cur} onChange={(e) => save(withMapEntry(s, "defaultModels", d.kind, e.target.value))}>
            {!opts.some((o) => o.value === cur) && (
              <option value={cur} disabled>
                {`${cur} (newer version)`}
              </option>
            )}
            {opts.map((o) => (
              <option key={o.value} value={o.value}>
                {optionText(o)}
              </option>
            ))}
          </select>
        </label>
      )}
      {opts.map((o) => (
        <label className="field" key={o.value}>
          <span>{optionText(o)}</span>
          <select
            aria-label={`${d.label} effort for ${optionText(o)}`}
            disabled={off}
            value={currentEffort(d, s, o.value)}
            onChange={(e) => save(withMapEntry(s, "defaultEfforts", o.value, e.target.value))}
          >
            {offersDefaultEffort(d) && <option value="default">Default</option>}
            {o.efforts.map((v) => (
              <option key={v} value={v}>
                {effortLabel(d, v)}
              </option>
            ))}
          </select>
        </label>
      ))}
      {d.kind === "claude" && <p className="muted">Default runs each model at its own level. A named level is used as-is.</p>}
    </fieldset>
  );
}

// A Claude Code card's refusal: "thisPcOnly" and the action's own codes by
// their texts, the native text for any other.
const claudeRefusal = (e: unknown, known: Record<string, string>, fallback: string, lead = "") =>
  refusalFor(errorText(e), { thisPcOnly: thisPcOnlyText("Claude Code"), ...known }, fallback, lead);

// Claude Code: install, sign in through a link (a pasted code only when it
// does not finish by itself), sign out.
// A provider card's version part from the CLI syncs' events: the version
// they keep the harness on, or name + " updated to " + the target once a
// later event brought another one; null before any event names one.
function useCliTargetText(kind: string, name: string): string | null {
  const [t, setT] = useState<{ target: string; updated: boolean } | null>(null);
  useEffect(() => {
    const sub = subscribe("agents:cli-status", (p) => {
      const o = (p ?? {}) as { harness?: unknown; target?: unknown };
      if (o.harness !== kind || typeof o.target !== "string" || o.target === "") return;
      const target = o.target;
      setT((prev) => (prev === null ? { target, updated: false } : prev.target === target ? prev : { target, updated: true }));
    });
    return () => sub.unlisten();
  }, [kind]);
  return t === null ? null : t.updated ? `${name} updated to ${t.target}` : `${name} ${t.target}`;
}

function ProviderCard({ kind, name }: { kind: string; name: string }) {
  const targetText = useCliTargetText(kind, name);
  const [st, setSt] = useState<ProviderStatus | "checking" | "unreadable">("checking");
  const [busy, setBusy] = useState<"installing" | "starting" | null>(null);
  const [panel, setPanel] = useState<string | null>(null);
  const [field, setField] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  const read = () =>
    agents("provider_status", { provider: kind }).then(
      (v) => {
        if (mounted.current) setSt(asProviderStatus(v));
      },
      (e) => {
        if (!mounted.current) return;
        console.warn(`[vuvudazid] provider status read failed (${kind})`);
        setSt("unreadable");
      },
    );
  useEffect(() => {
    mounted.current = true;
    void read();
    const sub = subscribe("claude:login", (p) => {
      if (!ownsLogin(kind, p) || !mounted.current) return;
      const o = p as { authed?: unknown; retryable?: unknown };
      setSending(false);
      if (o.authed === true) {
        setPanel(null);
        setError(null);
        setSt((cur) => (typeof cur === "object" ? { ...cur, signedIn: true } : cur));
        void read();
      } else if (o.retryable === true) setError("That code wasn't accepted. Check you copied all of it.");
      else {
        setPanel(null);
        setError("The sign-in wasn't completed.");
      }
    });
    return () => {
      mounted.current = false;
      sub.unlisten();
    };
    // once per card
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind]);
  const install = async () => {
    setBusy("installing");
    setError(null);
    try {
      const v = await agents("provider_install", { provider: kind });
      if (mounted.current) setSt(asProviderStatus(v));
    } catch (e) {
      if (mounted.current) setError(claudeRefusal(e, { providerInstallFailed: "Claude Code couldn't be installed. Check your connection and try again." }, "Something went wrong. Try again."));
    } finally {
      if (mounted.current) setBusy(null);
    }
  };
  const begin = async () => {
    setBusy("starting");
    setError(null);
    try {
      const u = await agents("provider_login_begin", { provider: kind });
      if (mounted.current) setPanel(typeof u === "string" ? u : "");
    } catch (e) {
      if (mounted.current) setError(claudeRefusal(e, {}, "Couldn't start the sign-in. Try again.", "Couldn't start the sign-in: "));
    } finally {
      if (mounted.current) setBusy(null);
    }
  };
  const submit = async () => {
    const c = field.trim();
    if (c === "" || sending) return;
    setField("");
    setSending(true);
    try {
      await agents("provider_login_submit", { provider: kind, code: c });
    } catch {
      if (!mounted.current) return;
      setSending(false);
      setPanel(null);
      setError("That sign-in expired. Start it again.");
    }
  };
  const cancel = () => {
    setPanel(null);
    setSending(false);
    agents("provider_login_cancel", { provider: kind }).catch(() => {});
  };
  const signOut = async () => {
    if (typeof st !== "object") return;
    const prev = st;
    setSt({ ...prev, signedIn: false });
    setError(null);
    try {
      const v = await agents("provider_sign_out", { provider: kind });
      if (mounted.current) setSt(asProviderStatus(v));
    } catch (e) {
      if (!mounted.current) return;
      setSt(prev);
      setError(claudeRefusal(e, {}, "Couldn't sign out. Try again.", "Couldn't sign out: "));
    }
  };
  let line: string;
  if (st === "checking") line = "Checking…";
  else if (st === "unreadable") line = `Couldn't read ${name}'s status.`;
  else {
    const v = targetText ?? (st.version ? `${name} ${st.version}` : null);
    line = (!st.installed ? ["Not installed"] : st.signedIn ? ["Ready", "Signed in to Claude", v] : ["Installed", "Signed out", v]).filter(Boolean).join(" · ");
  }
  return (
    <div className="provider-card" data-provider={kind}>
      <strong>{name}</strong>
      <p role="status">
        {busy === "installing" ? "Installing Claude Code…" : line}
      </p>
      {typeof st === "object" && !st.installed && busy !== "installing" && (
        <button type="button" onClick={() => void install()}>
          Install Claude Code
        </button>
      )}
      {typeof st === "object" && st.installed && !st.signedIn && panel === null && (
        <button type="button" disabled={busy === "starting"} onClick={() => void begin()}>
          Sign in to Claude
        </button>
      )}
      {panel !== null && (
        <div className="login-panel">
          <p>1. Open this link and approve the sign-in</p>
          <button type="button" className="link" onClick={() => desktop.openUrl(panel).catch(() => {})}>
            Open Claude sign-in
          </button>
          <p>2. Only if it doesn't finish by itself</p>
          <input
            aria-label="Sign-in code"
            placeholder="Paste the code, or the address that failed to load"
            value={field}
            onChange={(e) => setField(e.target.value)}
            onKeyDown={(e) => {
              // The app's chords stay out of this field.
              e.stopPropagation();
              if (e.key === "Enter") void submit();
            }}
          />
          <button type="button" disabled={sending || field.trim() === ""} onClick={() => void submit()}>
            {sending ? "Signing in…" : "Submit code"}
          </button>
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {typeof st === "object" && st.signedIn && (
        <button type="button" onClick={() => void signOut()}>
          Sign out
        </button>
      )}
      {error && <CardRefusal text={error} info={error === thisPcOnlyText("Claude Code")} />}
    </div>
  );
}

// A card's refusal: a failure in red, or information (nothing to do on this
// computer) in the card's quiet words.
function CardRefusal({ text, info }: { text: string; info: boolean }) {
  return info ? (
    <p role="status" className="muted">
      {text}
    </p>
  ) : (
    <p role="alert" className="error">
      {text}
    </p>
  );
}

// Rere Doru and Codex: a setup run through install, sign-in and confirm.
function SetupCard({ kind }: { kind: "muse" | "codex" }) {
  const t = PROVIDER_TEXTS[kind];
  const targetText = useCliTargetText(kind, t.name);
  const [st, setSt] = useState<ProviderStatus | "checking" | "unreadable">("checking");
  const [steps, setSteps] = useState<Steps | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  const lock = useRef(false);
  const gen = useRef(0);
  const live = (g: number) => mounted.current && isCurrent(kind, g);

  const confirm = async (g: number) => {
    setSteps((x) => x && mark(x, "confirm", "running"));
    try {
      const s = asProviderStatus(await agents("provider_status", { provider: kind }));
      if (!live(g)) return;
      setSt(s);
      if (s.installed && s.signedIn) {
        // Done: the card shows its ready state again.
        setSteps(null);
        endRun(kind);
      } else setSteps((x) => x && mark(x, "confirm", "failed", "providerNotReady"));
    } catch {
      if (live(g)) setSteps((x) => x && mark(x, "confirm", "failed", "providerNotReady"));
    } finally {
      lock.current = false;
    }
  };
  const signIn = async (g: number) => {
    setSteps((x) => x && mark(x, "signIn", "running"));
    setUrl(null);
    setCode(null);
    try {
      const u = await agents("provider_login_begin", { provider: kind });
      if (!live(g)) return;
      setUrl(typeof u === "string" ? u : null);
    } catch (e) {
      if (live(g)) setSteps((x) => x && mark(x, "signIn", "failed", errorText(e) || "providerLoginFailed"));
    } finally {
      // The verdict comes as an event; the lock is free meanwhile.
      lock.current = false;
    }
  };
  const start = async (at: Step) => {
    if (lock.current) return;
    lock.current = true;
    const g = beginRun(kind);
    gen.current = g;
    setError(null);
    setSteps(startSteps(at));
    if (at === "install") {
      setSteps((x) => x && mark(x, "install", "running"));
      try {
        const s = asProviderStatus(await agents("provider_install", { provider: kind }));
        if (!live(g)) return;
        setSt(s);
        setSteps((x) => x && mark(x, "install", "done"));
        if (s.signedIn) {
          setSteps((x) => x && mark(x, "signIn", "done"));
          await confirm(g);
        } else await signIn(g);
      } catch (e) {
        if (live(g)) setSteps((x) => x && mark(x, "install", "failed", errorText(e)));
        lock.current = false;
      }
    } else if (at === "signIn") await signIn(g);
    else await confirm(g);
  };

  useEffect(() => {
    mounted.current = true;
    const login = subscribe(`${kind}:login`, (p) => {
      if (!ownsLogin(kind, p) || !inProgress(kind) || !isCurrent(kind, gen.current)) return;
      const g = gen.current;
      if ((p as { authed?: unknown }).authed === true) {
        setSteps((x) => x && mark(x, "signIn", "done"));
        lock.current = true;
        void confirm(g);
      } else setSteps((x) => x && mark(x, "signIn", "failed", "providerLoginFailed"));
    });
    const prompt = subscribe(`${kind}:login:prompt`, (p) => {
      const c = (p as { confirmCode?: unknown } | null)?.confirmCode;
      if (ownsLogin(kind, p) && inProgress(kind) && typeof c === "string" && c !== "") setCode(c);
    });
    const other = subscribe("agents:provider-setup", (p) => {
      const o = (p ?? {}) as { provider?: unknown; step?: unknown; state?: unknown };
      if (o.provider === kind && o.step === "install" && o.state === "running") setSteps((x) => (x && x.install.state === "pending" ? mark(x, "install", "running") : x));
    });
    agents("provider_status", { provider: kind }).then(
      (v) => {
        if (!mounted.current) return;
        const s = asProviderStatus(v);
        setSt(s);
        // A run cut off by closing the page goes on at its next step.
        if (inProgress(kind)) {
          const n = nextStep(s);
          if (n) void start(n);
          else endRun(kind);
        }
      },
      (e) => {
        if (!mounted.current) return;
        console.warn(`[vuvudazid] provider status read failed (${kind})`);
        setSt("unreadable");
      },
    );
    return () => {
      mounted.current = false;
      login.unlisten();
      prompt.unlisten();
      other.unlisten();
    };
    // once per card
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind]);

  const signOut = async () => {
    if (typeof st !== "object") return;
    const prev = st;
    setSteps(null);
    setError(null);
    setSt({ ...prev, signedIn: false });
    try {
      setSt(asProviderStatus(await agents("provider_sign_out", { provider: kind })));
    } catch (e) {
      setSt(prev);
      setError(refusalFor(errorText(e), { thisPcOnly: thisPcOnlyText(t.name) }, t.signOutFailed));
    }
  };

  let line: React.ReactNode = null;
  if (st === "checking") line = "Checking…";
  else if (st === "unreadable") line = t.unreadable;
  else if (!steps) {
    const v = targetText ?? (st.version ? `${t.name} ${st.version}` : null);
    line = st.signedIn ? ["Ready", t.signedIn, v].filter(Boolean).join(" · ") : st.installed ? ["Signed out", v].filter(Boolean).join(" · ") : "Not installed";
  }
  return (
    <div className="provider-card" data-provider={kind}>
      <strong>{t.name}</strong>
      <p className="muted">{t.intro}</p>
      {line && (
        <p role="status">
          {line}
        </p>
      )}
      {steps && (
        <ol className="setup-steps" aria-label={`${t.name} setup`}>
          {STEPS.map((k) => (
            <li key={k} data-state={steps[k].state}>
              <span className="step-mark" aria-hidden="true">
                {steps[k].state === "done" ? "✓" : steps[k].state === "running" ? "…" : "•"}
              </span>
              {t.steps[k]}
              {steps[k].state === "failed" &&
                // "thisPcOnly" is information (nothing to do on this
                // computer), not a failure to retry.
                (splitRefusal(steps[k].error ?? "").code === "thisPcOnly" ? (
                  <span className="muted">{` ${errorFor(t, steps[k].error)}`}</span>
                ) : (
                  <>
                    <span className="error">{` ${errorFor(t, steps[k].error)}`}</span>
                    <button type="button" onClick={() => void start(k)}>
                      Retry
                    </button>
                  </>
                ))}
              {k === "signIn" && steps.signIn.state === "running" && url && (
                <span className="muted">
                  {" "}
                  <button type="button" className="link" onClick={() => desktop.openUrl(url).catch(() => {})}>
                    {t.link}
                  </button>{" "}
                  Approve the sign-in in your browser. This card updates when you're signed in.
                </span>
              )}
              {k === "signIn" && code && steps.signIn.state === "running" && <span>{` The page asks you to confirm this code ${code}`}</span>}
            </li>
          ))}
        </ol>
      )}
      {typeof st === "object" && !steps && (
        <>
          {!st.installed && (
            <button type="button" onClick={() => void start("install")}>
              {t.setUp}
            </button>
          )}
          {st.installed && !st.signedIn && (
            <button type="button" onClick={() => void start("signIn")}>
              {t.signIn}
            </button>
          )}
          {st.signedIn && !(kind === "muse" && st.viaApiKey) && (
            <button type="button" onClick={() => void signOut()}>
              {t.signOut}
            </button>
          )}
        </>
      )}
      {error && <CardRefusal text={error} info={error === thisPcOnlyText(t.name)} />}
    </div>
  );
}

// Runtime -----------------------------------------------------------------
function RuntimePage() {
  const [update, setUpdate] = useState<EngineUpdate | null>(null);
  const [status, setStatus] = useState<EngineStatus | "checking" | "unknown">("checking");
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(new LatestOnly());
  useEffect(() => {
    let on = true;
    const seq = latest.current;
    const readStatus = () => {
      const apply = seq.next();
      agents("gui_engine_status").then(
        (s) => apply(() => setStatus(s ?? "unknown")),
        () => {
          console.warn("[vuvudazid] failed to read the engine status");
          apply(() => setStatus("unknown"));
        },
      );
    };
    const upd = pageListen("tillerd:update", (p) => {
      const u = asEngineUpdate(p);
      if (u && on) setUpdate(u);
      readStatus();
    });
    const st = pageListen("tillerd:status", () => readStatus());
    agents("gui_tillerd_update").then(
      (v) => {
        const u = asEngineUpdate(v);
        if (on && u) setUpdate((cur) => cur ?? u);
      },
      () => {
        console.warn("[vuvudazid] failed to read the tillerd update");
        if (on) setUpdate((cur) => cur ?? { kind: "unknown", reason: "unavailable" });
      },
    );
    readStatus();
    return () => {
      on = false;
      seq.stop();
      upd.unlisten();
      st.unlisten();
    };
  }, []);
  const windows = currentPlatform() === "windows";
  const checklist = useSyncExternalStore(subscribeChecklist, getChecklist);
  const readiness = readinessLine(checklist);
  const action = update && (update.kind === "manual" || (update.kind === "waiting" && update.canStop));
  const [confirming, setConfirming] = useState(false);
  const kind = update?.kind;
  useEffect(() => setConfirming(false), [kind]);
  const blockers = update && (update.kind === "waiting" || update.kind === "manual") ? (update.blockers ?? []) : [];
  const question = confirmText(blockers);
  const [stopping, setStopping] = useState(false);
  const stopKeeper = async () => {
    if (typeof status !== "object") return;
    const prev = status;
    const seq = latest.current;
    seq.stop();
    setStopping(true);
    setStatus({ ...prev, keeper: "app", fallbackReason: "keeperOff" });
    try {
      await agents("gui_engine_keeper_stop");
      const apply = seq.next();
      const s = await agents("gui_engine_status");
      apply(() => setStatus(s ?? "unknown"));
    } catch {
      console.warn("[vuvudazid] failed to stop the engine keeper");
      setStatus(prev);
    } finally {
      setStopping(false);
    }
  };
  const updateNow = () => {
    setConfirming(false);
    setError(null);
    agents("gui_tillerd_update_now").catch((e) => {
      const c = errorText(e);
      setError(
        c === "foreignDaemon"
          ? "The tillerd belongs to another install, so it can't be updated from here."
          : c === "notConnected"
            ? "Not connected to the tillerd right now. Try again in a moment."
            : "Could not start the update.",
      );
    });
  };
  return (
    <>
      <section aria-labelledby="daemon-heading">
        <h4 id="daemon-heading">Agent daemon</h4>
        <p className="muted">Runs every chat agent. It keeps running across app updates, so it is swapped for the new one separately.</p>
        <p id="daemon-status">{confirming && question ? question : update ? statusLine(update) : "Checking…"}</p>
        {action && !confirming && (
          <button type="button" className={update.kind === "manual" ? "primary" : undefined} onClick={() => (question ? setConfirming(true) : updateNow())}>
            Update now
          </button>
        )}
        {action && confirming && (
          <>
            <button type="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="danger" onClick={updateNow}>
              Stop &amp; update
            </button>
          </>
        )}
        {error && (
          <p role="alert" className="error">
            {error}
          </p>
        )}
        <p role="status" aria-label="Engine" id="engine-status">
          {engineStatusLine(status)}
        </p>
        {typeof status === "object" && status.keeper === "task" && (
          <button type="button" className="link" disabled={stopping} onClick={() => void stopKeeper()}>
            Stop keeping the engine running
          </button>
        )}
        {windows && (
          <p role="status" aria-label="This PC" id="this-pc-readiness" className={readiness.warn ? "warn" : undefined}>
            {readiness.text}
          </p>
        )}
      </section>
      <section aria-labelledby="cli-heading">
        <h4 id="cli-heading">Claude Code</h4>
        <p className="muted">
          Every device runs the same Claude Code version — the latest release. Checked every 6 hours; a device that is behind is updated and its idle agents restart onto the new version.
        </p>
        <CliBlock windows={windows} thisPcReady={thisPcReady(checklist)} />
      </section>
    </>
  );
}

// One Claude Code version on every device: the status read once (an event
// that came first wins), then each "agents:claude-cli-status".
function CliBlock({ windows, thisPcReady: ready }: { windows: boolean; thisPcReady: boolean }) {
  const [st, setSt] = useState<CliStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let on = true;
    let evented = false;
    const sub = pageListen("agents:claude-cli-status", (p) => {
      const s = asCliStatus(p);
      if (s && on) {
        evented = true;
        setSt(s);
      }
    });
    agents("claude_cli_status").then(
      (v) => {
        const s = asCliStatus(v);
        if (on && s && !evented) setSt(s);
      },
      () => console.warn("[vuvudazid] failed to read the CLI status"),
    );
    return () => {
      on = false;
      sub.unlisten();
    };
  }, []);
  if (st === null) return <p className="muted">Checking…</p>;
  const sum = cliSummary(st, Date.now());
  const check = () => {
    setError(null);
    setSt({ ...st, syncing: true });
    agents("claude_cli_sync").catch(() => {
      console.warn("[vuvudazid] claude_cli_sync failed");
      setSt((cur) => (cur ? { ...cur, syncing: false } : cur));
      setError("Could not start the check.");
    });
  };
  return (
    <>
      <p aria-live="polite" className={sum.warn ? "warn" : undefined}>
        {sum.text}
      </p>
      <button type="button" disabled={st.syncing} onClick={check}>
        {st.syncing ? "Checking…" : "Check now"}
      </button>
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
      <ul aria-label="Devices">
        {st.devices.map((d) => {
          const side = { windows, thisPcReady: ready, syncing: st.syncing };
          const t = deviceLine(d, side);
          return (
            <li key={d.id} className={t.warn ? "warn" : undefined}>
              {`${deviceName(d, side)} — ${t.text}`}
            </li>
          );
        })}
      </ul>
    </>
  );
}

type HostRow = HostRecord & { label: string };

// A host's thread history as far as its connection stage lets it be known.
function HistoryLine({ hist, stage }: { hist: History[string]; stage: HistoryStage }) {
  const t = historyText(hist.historyRetention, hist.historyDaemon, stage);
  return <p className={t.warn ? "warn" : "muted"}>{`Thread history: ${t.text}`}</p>;
}

// The registered SSH hosts: each re-checked once per showing, the thread
// history read every 5 s while the page is visible, and how Tailscale
// reaches them. Leaving the page stops all of it.
function HostsPage() {
  const [hosts, setHosts] = useState<HostRow[] | null>(null);
  const [tailnet, setTailnet] = useState<Tailnet | null>(null);
  const [history, setHistory] = useState<History | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [rowError, setRowError] = useState<Record<string, string>>({});
  const hostsRef = useRef<HostRow[] | null>(null);
  const live = useRef(true);
  const readHosts = () =>
    agents("host_list").then(
      (v) => {
        if (!live.current) return null;
        const list = Array.isArray(v) ? (v as HostRow[]) : [];
        hostsRef.current = list;
        setHosts(list);
        return list;
      },
      () => {
        if (live.current) console.warn("[vuvudazid] failed to list hosts");
        return null;
      },
    );
  useEffect(() => {
    live.current = true;
    let timer: ReturnType<typeof setInterval> | null = null;
    // Every provisioned host once, one after the other, then the list again.
    void readHosts().then(async (list) => {
      if (!list) return;
      await recheckHosts(list, () => live.current);
      if (live.current) await readHosts();
    });
    agents("host_tailnet_status").then(
      (v) => live.current && setTailnet(asTailnet(v)),
      () => {
        console.warn("[vuvudazid] failed to read tailnet status");
        if (live.current) setTailnet(EMPTY_TAILNET);
      },
    );
    const tn = pageListen("agents:tailnet", (p) => {
      const t = asTailnet(p);
      if (!live.current) return;
      setTailnet(t);
      if (hostsDiffer(hostsRef.current?.map((h) => h.id) ?? null, Object.keys(t.hosts))) void readHosts();
    });
    const readHistory = () =>
      agents("host_history_status").then(
        (v) => live.current && v && setHistory((cur) => (historyChanged(cur, v) ? v : cur)),
        () => {
          console.warn("[vuvudazid] failed to read thread history status");
          if (live.current) setHistory(null);
        },
      );
    const startPoll = () => {
      void readHistory();
      if (timer === null) timer = setInterval(() => void readHistory(), 5000);
    };
    const stopPoll = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const vis = () => (document.visibilityState === "visible" ? startPoll() : stopPoll());
    if (document.visibilityState === "visible") startPoll();
    document.addEventListener("visibilitychange", vis);
    return () => {
      live.current = false;
      stopPoll();
      document.removeEventListener("visibilitychange", vis);
      tn.unlisten();
    };
    // once per showing
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // The add-host dialog, empty; the flag is for a view not yet mounted.
  const addHost = () => {
    (window as Window & { __vuvudazidAddHostPending?: boolean }).__vuvudazidAddHostPending = true;
    window.dispatchEvent(new CustomEvent("agents:open-add-host"));
    window.dispatchEvent(new CustomEvent("vuvudazid:close-settings", { detail: { app: "agents" } }));
  };
  const remove = async (h: HostRow) => {
    setConfirming(null);
    setRemoving(h.id);
    try {
      await agents("host_remove", { hostId: h.id });
      await readHosts();
    } catch (e) {
      console.warn("[vuvudazid] failed to remove host");
      setRowError((r) => ({ ...r, [h.id]: removeError(errorText(e)) }));
    } finally {
      setRemoving(null);
    }
  };
  if (hosts === null) return <p className="muted">Checking…</p>;
  if (hosts.length === 0)
    return (
      <div className="empty-box">
        <p>No remote hosts yet</p>
        <p className="muted">Add a machine you reach over SSH to run agents on it.</p>
        <button type="button" onClick={addHost}>
          Add host
        </button>
      </div>
    );
  const now = Date.now();
  return (
    <>
      <button type="button" className="add-host" onClick={addHost}>
        Add host
      </button>
      <ul aria-label="Registered hosts" className="host-list">
        {hosts.map((h) => {
          const hist = history?.[h.id];
          const connected = !!hist && hist.historyDaemon !== undefined && hist.historyDaemon !== "unknown";
          return (
            <li key={h.id}>
              <strong>{h.label}</strong> <span className={connected ? "ok" : "muted"}>{connected ? "Connected" : "Not connected"}</span>
              {confirming === h.id ? (
                <>
                  <button type="button" className="danger" onClick={() => void remove(h)}>
                    {`Remove ${h.label}`}
                  </button>
                  <button type="button" onClick={() => setConfirming(null)}>
                    Cancel
                  </button>
                </>
              ) : (
                <button type="button" aria-label={`Remove host ${h.label}`} disabled={removing === h.id} onClick={() => setConfirming(h.id)}>
                  {removing === h.id ? "Removing…" : "Remove"}
                </button>
              )}
              {rowError[h.id] && <p className="error">{rowError[h.id]}</p>}
              <HarnessLines label={h.label || null} lines={harnessLinesFromRecord(h)} />
              {hist && <HistoryLine hist={hist} stage={connected ? "connected" : h.provisioned ? "afterSetup" : "beforeSetup"} />}
            </li>
          );
        })}
      </ul>
      <section aria-labelledby="tailscale-heading">
        <h4 id="tailscale-heading">Tailscale</h4>
        <p className="muted">How this computer reaches each remote host, as Tailscale sees it.</p>
        {tailnet === null ? (
          <p className="muted">Checking…</p>
        ) : (
          <ul aria-label="Tailscale reachability">
            <li className={selfLine(tailnet.self).warn ? "warn" : undefined}>{selfLine(tailnet.self).text}</li>
            {hosts.map((h) => (
              <li key={h.id}>{hostLine(h.label, tailnet.hosts[h.id], now)}</li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}

type Profile = { id: string; name: string };

// The built-in browser's profiles: listed, added, renamed and deleted; the
// list is read again after every change and on "agents:vuvudazid-changed".
function BrowserPage() {
  const [list, setList] = useState<Profile[] | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [isolated, setIsolated] = useState(true);
  const live = useRef(true);
  const read = () =>
    agents("browser_profiles_list").then(
      (v) => live.current && setList(Array.isArray(v) ? (v as Profile[]) : []),
      () => live.current && console.warn("[vuvudazid] failed to list browser profiles"),
    );
  useEffect(() => {
    live.current = true;
    void read();
    agents("gui_capabilities").then(
      (c) => live.current && setIsolated(c?.browserProfilesIsolated !== false),
      () => {},
    );
    const sub = pageListen("agents:vuvudazid-changed", () => void read());
    return () => {
      live.current = false;
      sub.unlisten();
    };
    // once per showing
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (list === null) return <p className="muted">Checking…</p>;
  const add = async (typed: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    const tmp = { id: `optimistic-${crypto.randomUUID()}`, name: typed.trim() };
    setList((l) => (Array.isArray(l) ? [...l, tmp] : l));
    setAdding(null);
    try {
      await agents("browser_profile_add", { name: typed });
    } catch (e) {
      console.warn("[vuvudazid] failed to add browser profile");
      setAdding(typed);
      setError(profileError(splitRefusal(errorText(e)).code));
    } finally {
      setBusy(false);
      await read();
    }
  };
  const rename = async (id: string, typed: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setList((l) => (Array.isArray(l) ? l.map((p) => (p.id === id ? { ...p, name: typed.trim() } : p)) : l));
    setRenaming(null);
    try {
      await agents("browser_profile_rename", { id, name: typed });
    } catch (e) {
      console.warn("[vuvudazid] failed to rename browser profile");
      setRenaming({ id, text: typed });
      setError(profileError(splitRefusal(errorText(e)).code));
    } finally {
      setBusy(false);
      await read();
    }
  };
  const remove = async (p: Profile) => {
    setBusy(true);
    setError(null);
    setStatus(null);
    setList((l) => (Array.isArray(l) ? l.filter((x) => x.id !== p.id) : l));
    try {
      const r = await agents("browser_profile_remove", { id: p.id });
      setDeleting(null);
      if (r && r.storeWiped === false) setStatus("Profile removed; its cookies could not be erased.");
    } catch (e) {
      console.warn("[vuvudazid] failed to remove browser profile");
      setDeleting(p.id);
      setError(removeProfileError(splitRefusal(errorText(e)).code));
    } finally {
      setBusy(false);
      await read();
    }
  };
  return (
    <>
      {!isolated && <p className="muted">{MAC_NOTE}</p>}
      <ul aria-label="Browser profiles" className="host-list">
        {list.map((p) => {
          const fixed = p.id === "default" || p.id.startsWith("optimistic-");
          if (renaming?.id === p.id)
            return (
              <li key={p.id}>
                <input
                  aria-label={`Rename profile ${p.name}`}
                  autoFocus
                  value={renaming.text}
                  onChange={(e) => setRenaming({ id: p.id, text: e.target.value })}
                  onKeyDown={(e) => {
                    e.stopPropagation();
                    if (e.key === "Escape") setRenaming(null);
                    if (e.key === "Enter") void rename(p.id, renaming.text);
                  }}
                />
                <button type="button" onClick={() => void rename(p.id, renaming.text)}>
                  Save
                </button>
                <button type="button" onClick={() => setRenaming(null)}>
                  Cancel
                </button>
              </li>
            );
          if (deleting === p.id)
            return (
              <li key={p.id}>
                <span>{deleteQuestion(p.name)}</span>
                <button type="button" className="danger" disabled={busy} onClick={() => void remove(p)}>
                  {busy ? "Deleting…" : "Delete"}
                </button>
                <button type="button" onClick={() => setDeleting(null)}>
                  Cancel
                </button>
              </li>
            );
          return (
            <li key={p.id}>
              <span>{p.name}</span>
              {!fixed && (
                <>
                  <button type="button" aria-label={`Rename profile ${p.name}`} onClick={() => setRenaming({ id: p.id, text: p.name })}>
                    Rename
                  </button>
                  <button type="button" aria-label={`Delete profile ${p.name}`} onClick={() => setDeleting(p.id)}>
                    Delete
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {adding === null ? (
        isolated && (
          <button type="button" onClick={() => setAdding("")}>
            Add profile
          </button>
        )
      ) : (
        <div className="profile-form">
          <input
            aria-label="New profile name"
            placeholder="e.g. Work"
            autoFocus
            value={adding}
            onChange={(e) => setAdding(e.target.value)}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === "Escape") setAdding(null);
              if (e.key === "Enter") void add(adding);
            }}
          />
          <button type="button" onClick={() => void add(adding)}>
            Add
          </button>
          <button type="button" onClick={() => setAdding(null)}>
            Cancel
          </button>
        </div>
      )}
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
      {status && <p role="status">{status}</p>}
    </>
  );
}
