// The add-host dialog: from an alias in the SSH configuration to a host
// agents can run on (add, connect once, probe, set up, sign in, done).
// Every answer is checked against the dialog's generation, so one that
// arrives after a close is dropped.
import { Suspense, useCallback, useEffect, useRef, useState } from "react";
import { agents, desktop, errorText } from "../../client/commands";
import { refusalText } from "../../client/refusals";
import { currentPlatform } from "../../shell/platform";
import { LazyEmbeddedTerminal } from "../../terminal";
import type { AgentsController } from "../controller";
import {
  addFailedText,
  aliasOptions,
  copyConfigHint,
  Generation,
  harnessLinesFromRecord,
  harnessLinesFromSetup,
  hostLabel,
  importFailureText,
  probeRows,
  ProbeOnce,
  PROVISION_CYCLE_MS,
  PROVISION_LINES,
  readHost,
  readProbe,
  readSetup,
  resumeStep,
  setupRows,
  TMUX_FLOOR_WARNING,
  type HarnessLine,
  type HostRecord,
  type Probe,
  type SetupResult,
  type WizardStep,
} from "./rules";
import { HarnessLines } from "./HarnessLines";
import "./wizard.css";

type Readiness = "unknown" | "checking" | "ready" | "needsLogin";
type Memory = {
  step: WizardStep;
  alias: string;
  label: string;
  aliases: string[] | null;
  typing: boolean;
  host: HostRecord | null;
  probe: Probe | null;
  probeError: string | null;
  setup: SetupResult | null;
  setupError: string | null;
  copyConfig: boolean;
  readiness: Readiness;
  loginUrl: string | null;
  code: string;
  loginError: string | null;
  loginRunning: boolean;
  signedInHere: boolean;
  adding: boolean;
  addError: string | null;
  terminal: number;
};
const INITIAL: Memory = {
  step: "register",
  alias: "",
  label: "",
  aliases: null,
  typing: false,
  host: null,
  probe: null,
  probeError: null,
  setup: null,
  setupError: null,
  copyConfig: true,
  readiness: "unknown",
  loginUrl: null,
  code: "",
  loginError: null,
  loginRunning: false,
  signedInHere: false,
  adding: false,
  addError: null,
  terminal: 0,
};

// `connect`: a registered host connected to again, whatever its set-up.
export type WizardOpen = { host: HostRecord | null } | null;

export function AddHostWizard({ controller, open, registered, onClose }: { controller: AgentsController; open: WizardOpen; registered: string[]; onClose: () => void }) {
  const [m, setM] = useState<Memory>(INITIAL);
  const gen = useRef(new Generation());
  const probeOnce = useRef(new ProbeOnce());
  const loginStarted = useRef(false);
  const windows = currentPlatform() === "windows";
  // The import of the user's SSH setup into the app's distribution: on
  // Windows from the Windows profile, on Linux from the user's own home,
  // which stands for it there.
  const sshImport = windows || currentPlatform() === "linux";
  const patch = useCallback((p: Partial<Memory>) => setM((x) => ({ ...x, ...p })), []);
  // Runs f with the answer only while the dialog is still the one that asked.
  const guarded = useCallback(<T,>(g: number, f: (v: T) => void) => (v: T) => {
    if (gen.current.live(g)) f(v);
  }, []);

  const readAliases = useCallback(() => {
    const g = gen.current.current;
    agents("host_ssh_aliases").then(
      guarded(g, (v: unknown) => patch({ aliases: Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [] })),
      () => console.error("host_ssh_aliases failed"),
    );
  }, [guarded, patch]);

  // Opening: empty, or resuming a registered host.
  useEffect(() => {
    if (!open) return;
    const g = gen.current.advance();
    probeOnce.current.reset();
    loginStarted.current = false;
    if (open.host) {
      const h = open.host;
      setM({ ...INITIAL, host: h, alias: h.alias, label: h.label ?? "", step: resumeStep(h), terminal: 1 });
    } else {
      setM(INITIAL);
      if (gen.current.live(g)) readAliases();
    }
  }, [open, readAliases]);

  const close = () => {
    if (m.step === "login" && m.host && loginStarted.current) agents("host_login_cancel", { hostId: m.host.id }).catch(() => console.error("host_login_cancel failed"));
    gen.current.advance();
    setM(INITIAL);
    onClose();
  };

  const label = m.host ? hostLabel(m.host) : m.alias;

  const probe = useCallback(() => {
    const host = m.host;
    if (!host) return;
    const g = gen.current.current;
    patch({ step: "probing", probeError: null });
    agents("host_probe", { hostId: host.id }).then(
      guarded(g, (v: unknown) => patch({ step: "results", probe: readProbe(v), probeError: null })),
      guarded(g, (e: unknown) => {
        console.error("host_probe failed");
        patch({ step: "results", probe: null, probeError: `Couldn't probe ${hostLabel(host)}: ${refusalText(errorText(e))}` });
      }),
    );
  }, [m.host, guarded, patch]);

  // The connection's end, however it ended, probes the host once: the
  // probe's results say whether it can be reached.
  const connected = () => {
    if (probeOnce.current.fire()) probe();
  };
  // No terminal at all: the view's banner says why, the terminal its hint.
  const openFailed = (e: unknown) => controller.fail("host_connect", "Failed to open host connection: ", e);
  const connectAgain = () => {
    probeOnce.current.reset();
    patch({ step: "connecting", terminal: m.terminal + 1 });
  };

  const add = async () => {
    const alias = m.alias.trim();
    if (!alias) return;
    const g = gen.current.current;
    patch({ adding: true, addError: null });
    let host: HostRecord | null = null;
    let reason: string | null = null;
    try {
      const label = m.label.trim();
      host = readHost(await agents("host_add", { alias, label: label === "" ? undefined : label }));
    } catch (e) {
      controller.fail("host_add", "Failed to add host: ", e);
      reason = refusalText(errorText(e)).trim() || null;
    }
    if (!gen.current.live(g)) return;
    if (!host) return patch({ adding: false, addError: addFailedText(windows, reason, alias) });
    controller.hostAdded({ ...host, label: host.label ?? host.alias });
    probeOnce.current.reset();
    patch({ adding: false, host, step: "connecting", terminal: m.terminal + 1 });
  };

  const provision = async () => {
    const host = m.host;
    if (!host) return;
    const g = gen.current.current;
    patch({ step: "provisioning", setupError: null });
    try {
      const r = readSetup(await agents("host_provision", { hostId: host.id, copyClaudeConfig: m.copyConfig }));
      if (!gen.current.live(g)) return;
      if (!r) patch({ step: "setup", setup: null, setupError: `Couldn't provision ${hostLabel(host)}. Check the host is reachable and try again.` });
      else {
        patch({ step: "setup", setup: r, readiness: "unknown" });
        void controller.reload();
      }
    } catch (e) {
      controller.fail("host_provision", "Failed to provision host: ", e);
      if (gen.current.live(g)) patch({ step: "setup", setup: null, setupError: `Couldn't provision ${hostLabel(host)}: ${errorText(e)}` });
    }
  };

  // Readiness of Claude on the host, once per setup or login step.
  useEffect(() => {
    if ((m.step !== "setup" && m.step !== "login") || !m.host || m.readiness !== "unknown") return;
    // No Claude Code on the host: nothing to sign in to.
    if (m.step === "setup" && !m.setup?.claudePath) return;
    const host = m.host;
    const g = gen.current.current;
    patch({ readiness: "checking" });
    agents("host_claude_ready", { hostId: host.id }).then(
      guarded(g, (v: unknown) => {
        if (v === true) void controller.reload();
        patch({ readiness: v === true ? "ready" : "needsLogin" });
      }),
      guarded(g, () => {
        console.error("host_claude_ready failed");
        patch({ readiness: "needsLogin" });
      }),
    );
  }, [m.step, m.host, m.readiness, m.setup, guarded, patch, controller]);

  const beginLogin = useCallback(async () => {
    const host = m.host;
    if (!host) return;
    loginStarted.current = true;
    const g = gen.current.current;
    patch({ loginUrl: null, loginError: null, code: "" });
    let url: unknown = null;
    try {
      url = await agents("host_login_begin", { hostId: host.id, kind: "claude" });
    } catch (e) {
      controller.fail("host_login_begin", "Couldn't start the sign-in: ", e);
    }
    if (!gen.current.live(g)) return;
    if (typeof url !== "string" || url === "") patch({ loginError: "Couldn't start the sign-in on this host. Try again." });
    else patch({ loginUrl: url });
  }, [m.host, patch, controller]);

  useEffect(() => {
    if (m.step === "login" && m.readiness === "needsLogin" && !loginStarted.current) void beginLogin();
  }, [m.step, m.readiness, beginLogin]);

  const submit = async () => {
    const host = m.host;
    const code = m.code.trim();
    if (!host || !code) return;
    const g = gen.current.current;
    patch({ loginRunning: true, loginError: null });
    let ok = false;
    try {
      ok = (await agents("host_login_submit", { hostId: host.id, code })) === true;
    } catch (e) {
      controller.fail("host_login_submit", "Sign-in failed: ", e);
    }
    if (!gen.current.live(g)) return;
    if (ok) {
      void controller.reload();
      patch({ loginRunning: false, signedInHere: true, host: { ...host, claudeAuthed: true }, step: "done" });
    } else patch({ loginRunning: false, loginError: "That code didn't work. Get a fresh link and try again." });
  };
  const freshLink = async () => {
    if (m.host) await agents("host_login_cancel", { hostId: m.host.id }).catch(() => console.error("host_login_cancel failed"));
    void beginLogin();
  };

  // Provisioning's status line cycles.
  const [cycle, setCycle] = useState(0);
  useEffect(() => {
    if (m.step !== "provisioning") return;
    setCycle(0);
    const t = setInterval(() => setCycle((c) => c + 1), PROVISION_CYCLE_MS);
    return () => clearInterval(t);
  }, [m.step]);

  if (!open) return null;

  const harness = (lines: HarnessLine[]) => <HarnessLines label={label || null} lines={lines} />;

  let title = "";
  let body: React.ReactNode = null;
  let footer: React.ReactNode = null;
  switch (m.step) {
    case "register": {
      title = "Add a remote host";
      const options = m.aliases ? aliasOptions(m.aliases, registered) : null;
      const list = options !== null && options.length > 0 && !m.typing;
      body = (
        <>
          <p className="muted">An alias from your ~/.ssh/config. That's all the app stores.</p>
          {sshImport && <SshImportBox system={windows ? "Windows " : ""} onImported={readAliases} />}
          <label className="field">
            <span>SSH alias</span>
            {list ? (
              <select
                value={m.alias}
                onChange={(e) => (e.target.value === "\u0000other" ? patch({ typing: true, alias: "" }) : patch({ alias: e.target.value }))}
              >
                <option value="" disabled>
                  Choose a host…
                </option>
                {options!.map((o) => (
                  <option key={o.value} value={o.value} disabled={o.disabled}>
                    {o.label}
                  </option>
                ))}
                <option value={"\u0000other"}>Other…</option>
              </select>
            ) : (
              <input autoFocus={m.typing} placeholder="my-vps" value={m.alias} onChange={(e) => patch({ alias: e.target.value })} />
            )}
          </label>
          {m.typing && options !== null && options.length > 0 && (
            <button type="button" className="link" onClick={() => patch({ typing: false, alias: "" })}>
              Choose from ~/.ssh/config
            </button>
          )}
          <label className="field">
            <span>
              Display name <span className="muted">(optional)</span>
            </span>
            <input placeholder={m.alias.trim() || "defaults to the alias"} value={m.label} onChange={(e) => patch({ label: e.target.value })} />
          </label>
          {m.addError && <p role="alert">{m.addError}</p>}
        </>
      );
      footer = (
        <>
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={m.adding || m.alias.trim() === ""} onClick={() => void add()}>
            {m.adding ? "Adding…" : "Add host"}
          </button>
        </>
      );
      break;
    }
    case "connecting":
      title = "Connect to your host";
      body = (
        <>
          <p>First connection runs interactively, so you can accept the host key or enter a passphrase if prompted. It continues automatically once connected.</p>
          {m.host && <HostConnection key={m.terminal} host={m.host} gen={gen.current} onExit={connected} onOpenFailed={openFailed} />}
        </>
      );
      footer = (
        <button type="button" onClick={close}>
          Cancel
        </button>
      );
      break;
    case "probing":
      title = "Checking host capabilities";
      body = <p className="spinner-line">Connecting and checking what's installed…</p>;
      footer = (
        <button type="button" onClick={close}>
          Close
        </button>
      );
      break;
    case "results": {
      title = "Host capabilities";
      const p = m.probe;
      body = (
        <>
          {m.probeError ? <p role="alert">{m.probeError}</p> : !p ? <p className="muted">No probe result yet.</p> : <p className={p.reachable ? "ok" : "bad"}>{p.reachable ? "✓ Reachable" : "✗ Unreachable"}</p>}
          {p?.reachable && (
            <>
              <table className="probe-rows">
                <tbody>
                  {probeRows(p).map((r) => (
                    <tr key={r.label} data-mark={r.mark}>
                      <td aria-hidden="true">{r.mark === "ok" ? "✓" : r.mark === "warn" ? "⚠" : "✗"}</td>
                      <th scope="row">{r.label}</th>
                      <td>{r.value}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {p.tmuxBelowFloor && (
                <p className="warn" role="note">
                  {TMUX_FLOOR_WARNING}
                </p>
              )}
              <label className="check">
                <input type="checkbox" checked={m.copyConfig} onChange={(e) => patch({ copyConfig: e.target.checked })} />
                Copy my Claude skills &amp; plugins to this host
              </label>
              <p className="muted">{copyConfigHint(p)}</p>
            </>
          )}
          {p && !p.reachable && <p>Couldn't reach this host. Use Connect interactively to accept a new host key, or check the alias resolves and the box is online.</p>}
          {p && !p.reachable && windows && <DistroKeyBox />}
        </>
      );
      footer = (
        <>
          <button type="button" onClick={probe}>
            Probe again
          </button>
          {p?.reachable ? (
            <>
              <button type="button" onClick={close}>
                Close
              </button>
              <button type="button" className="primary" onClick={() => void provision()}>
                Set up this host
              </button>
            </>
          ) : (
            <>
              <button type="button" onClick={connectAgain}>
                Connect interactively
              </button>
              <button type="button" onClick={close}>
                Close
              </button>
            </>
          )}
        </>
      );
      break;
    }
    case "provisioning":
      title = "Setting up this host";
      body = (
        <>
          <div className="progress" role="progressbar" aria-label="Setting up the host" />
          <p role="status">{PROVISION_LINES[cycle % PROVISION_LINES.length]}</p>
        </>
      );
      // The set-up goes on on the host; its answer is dropped once closed.
      footer = (
        <button type="button" onClick={close}>
          Close
        </button>
      );
      break;
    case "setup": {
      title = "Host set up";
      if (m.setupError) {
        body = <p role="alert">{m.setupError}</p>;
        footer = (
          <>
            <button type="button" onClick={() => void provision()}>
              Try again
            </button>
            <button type="button" onClick={close}>
              Close
            </button>
          </>
        );
        break;
      }
      const r = m.setup!;
      body = (
        <>
          <table className="probe-rows">
            <tbody>
              {setupRows(r, m.probe?.historyDaemon).map((row) => (
                <tr key={row.label}>
                  <th scope="row">{row.label}</th>
                  <td>
                    {row.value}
                    {row.retry && (
                      <>
                        {" "}
                        <button type="button" className="link" onClick={() => void provision()}>
                          Try again
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {harness(harnessLinesFromSetup(r, m.readiness === "ready" ? true : m.readiness === "needsLogin" ? false : null, false))}
          {r.deployPublicKey && (m.probe?.githubReachable ? <p>GitHub is already connected on this host, so it can push on its own. Nothing to add.</p> : <DeployKey publicKey={r.deployPublicKey} />)}
        </>
      );
      footer = !r.claudePath ? (
        // Sign-in is offered only where Claude Code is: "Try again" above
        // sets the host up again.
        <button type="button" onClick={close}>
          Close
        </button>
      ) : (
        <>
          <span className="muted">{m.readiness === "ready" ? "Claude is ready on this host" : m.readiness === "checking" || m.readiness === "unknown" ? "Checking Claude on the host…" : ""}</span>
          {m.readiness === "ready" ? (
            <button type="button" className="primary" onClick={close}>
              Done
            </button>
          ) : (
            <>
              <button type="button" onClick={close}>
                Finish later
              </button>
              <button type="button" className="primary" disabled={m.readiness === "checking"} onClick={() => patch({ step: "login" })}>
                Log in to Claude
              </button>
            </>
          )}
        </>
      );
      break;
    }
    case "login":
      if (m.readiness === "ready") {
        title = "Host set up";
        body = <p>Claude is already logged in on this host. You're all set.</p>;
        footer = (
          <button type="button" className="primary" onClick={close}>
            Done
          </button>
        );
      } else if (m.readiness !== "needsLogin") {
        title = "Log in to Claude on your host";
        body = <p className="muted">Checking whether this host's Claude is already logged in…</p>;
        footer = (
          <button type="button" onClick={close}>
            Finish later
          </button>
        );
      } else {
        title = "Sign in to Claude on your host";
        body = (
          <>
            <p>Sign in once so this host's Claude can run on its own. The credential is stored only on your host; the app never holds it.</p>
            {!m.loginUrl && !m.loginError && <p className="muted">Preparing your sign-in link…</p>}
            {m.loginUrl && (
              <>
                <p>1. Open this link in your browser</p>
                <p className="login-link">
                  <a href={m.loginUrl} target="_blank" rel="noreferrer">
                    {m.loginUrl}
                  </a>
                  <CopyButton text={m.loginUrl} />
                </p>
                <p>2. Paste the code it gives you</p>
                <form
                  className="login-code"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void submit();
                  }}
                >
                  <input placeholder="Paste the code" aria-label="Paste the code" value={m.code} onChange={(e) => patch({ code: e.target.value })} onKeyDown={(e) => e.stopPropagation()} />
                  <button type="submit" className="primary" disabled={m.loginRunning || m.code.trim() === ""}>
                    {m.loginRunning ? "Signing in…" : "Sign in"}
                  </button>
                </form>
              </>
            )}
            {m.loginError && <p role="alert">{m.loginError}</p>}
          </>
        );
        footer = (
          <>
            <button type="button" onClick={close}>
              Finish later
            </button>
            {m.loginError && (
              <button type="button" onClick={() => void freshLink()}>
                Get a fresh link
              </button>
            )}
          </>
        );
      }
      break;
    case "done":
      title = "Host ready";
      body = (
        <>
          <p>{m.signedInHere ? "Claude is authenticated on this host. You can now add remote agents to it." : "Setup complete."}</p>
          {m.setup ? harness(harnessLinesFromSetup(m.setup, m.signedInHere || m.host?.claudeAuthed === true ? true : null)) : m.host && harness(harnessLinesFromRecord(m.host, m.signedInHere))}
        </>
      );
      footer = (
        <button type="button" className="primary" onClick={close}>
          Done
        </button>
      );
      break;
  }

  return (
    <div className="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && close()}>
      <div role="dialog" aria-modal="true" aria-label={title} className="dialog host-wizard" data-step={m.step} onKeyDownCapture={(e) => e.key !== "Escape" && e.stopPropagation()}>
        <h2>
          {title}
          {m.host && m.step !== "register" && <span className="badge">{label}</span>}
        </h2>
        {body}
        {footer && <div className="dialog-actions">{footer}</div>}
      </div>
    </div>
  );
}

// The connecting step's terminal: its session opened with host_connect;
// the session's end, or a refused opening, goes to the dialog.
function HostConnection({ host, gen, onExit, onOpenFailed }: { host: HostRecord; gen: Generation; onExit: () => void; onOpenFailed: (e: unknown) => void }) {
  const exit = useRef({ onExit, onOpenFailed });
  exit.current = { onExit, onOpenFailed };
  const g = useRef(gen.current);
  const open = useCallback(
    async (rows: number, cols: number): Promise<string | null> => {
      try {
        const s = await agents("host_connect", { hostId: host.id, rows, cols });
        return typeof s === "string" && s !== "" && gen.live(g.current) ? s : null;
      } catch (e) {
        if (gen.live(g.current)) exit.current.onOpenFailed(e);
        return null;
      }
    },
    [host.id, gen],
  );
  return (
    <Suspense fallback={<p className="muted">Loading the terminal…</p>}>
      <LazyEmbeddedTerminal
        open={open}
        onExit={() => gen.live(g.current) && exit.current.onExit()}
        ariaLabel="Remote host connection terminal"
        hint="Connecting… if prompted to confirm the host key or enter a passphrase, answer here (e.g. type yes and press Enter)."
      />
    </Suspense>
  );
}

function CopyButton({ text, label = "Copy" }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button type="button" onClick={() => desktop.writeText(text).then(() => setCopied(true), () => {})}>
      {copied ? "Copied" : label}
    </button>
  );
}

function DeployKey({ publicKey }: { publicKey: string }) {
  return (
    <div className="deploy-key" role="note">
      <p>
        Add this <strong>account-level</strong> key to GitHub so this host can <code>git push</code> on its own while your laptop is off:
      </p>
      <ol>
        <li>Copy the key below.</li>
        <li>GitHub → Settings → SSH and GPG keys → New SSH key → paste → Add.</li>
        <li>Done. The host can now push.</li>
      </ol>
      <label className="field">
        <span>Public push key</span>
        <textarea readOnly rows={3} value={publicKey} />
      </label>
      <CopyButton text={publicKey} />
    </div>
  );
}

function DistroKeyBox() {
  const [key, setKey] = useState<{ present: boolean; publicKey?: string } | "checking" | "none" | { error: string }>("checking");
  const read = (generate: boolean) => {
    setKey("checking");
    agents("host_distro_key", { generate }).then(
      (v) => setKey(v && typeof v === "object" && typeof (v as { present?: unknown }).present === "boolean" ? (v as { present: boolean; publicKey?: string }) : "none"),
      (e) => setKey({ error: refusalText(errorText(e)) }),
    );
  };
  useEffect(() => read(false), []);
  return (
    <section className="distro-key" aria-label="SSH key of the app's Linux environment">
      <h3>SSH key of the app's Linux environment</h3>
      {key === "checking" && <p className="muted">Checking for a key…</p>}
      {key === "none" && <p>Couldn't read the key.</p>}
      {typeof key === "object" && "error" in key && <p role="alert">{key.error}</p>}
      {typeof key === "object" && "present" in key && key.present && key.publicKey && (
        <>
          <pre>{key.publicKey}</pre>
          <p>Add this public key to ~/.ssh/authorized_keys on the host, then probe again.</p>
          <CopyButton text={key.publicKey} label="Copy public key" />
        </>
      )}
      {typeof key === "object" && "present" in key && !key.present && (
        <>
          <p>The app's Linux environment has no SSH key yet. Generate one there, then add its public key to the host.</p>
          <button type="button" onClick={() => read(true)}>
            Generate a key in the app's Linux environment
          </button>
        </>
      )}
    </section>
  );
}

function SshImportBox({ system, onImported }: { system: string; onImported: () => void }) {
  const [busy, setBusy] = useState<"scan" | "copy" | null>(null);
  const [asking, setAsking] = useState<{ keys: string[]; i: number; choices: boolean[] } | null>(null);
  const [summary, setSummary] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [title, setTitle] = useState("Quorrin");
  useEffect(() => {
    agents("gui_capabilities").then(
      (v) => {
        const t = v?.windowTitle;
        if (typeof t === "string" && t) setTitle(t);
      },
      () => {},
    );
  }, []);
  const runImport = async (keys: { name: string; copy: boolean }[]) => {
    setBusy("copy");
    try {
      const r = (await agents("ssh_import_windows", { keys })) as { summary?: unknown } | null;
      setSummary(typeof r?.summary === "string" ? r.summary : "");
      onImported();
    } catch (e) {
      const t = errorText(e);
      setError(importFailureText(t, refusalText(t), system));
    } finally {
      setBusy(null);
    }
  };
  const start = async (choose: boolean) => {
    setError(null);
    setSummary(null);
    setBusy("scan");
    let keys: string[] = [];
    try {
      const r = (await agents("ssh_import_windows_scan")) as { keys?: unknown } | null;
      keys = Array.isArray(r?.keys) ? r!.keys.filter((k): k is string => typeof k === "string") : [];
    } catch (e) {
      const t = errorText(e);
      setBusy(null);
      return setError(importFailureText(t, refusalText(t), system));
    }
    setBusy(null);
    if (!choose || keys.length === 0) return runImport(keys.map((name) => ({ name, copy: true })));
    setAsking({ keys, i: 0, choices: [] });
  };
  const answer = (copy: boolean) => {
    if (!asking) return;
    const choices = [...asking.choices, copy];
    if (choices.length < asking.keys.length) return setAsking({ ...asking, i: asking.i + 1, choices });
    setAsking(null);
    void runImport(asking.keys.map((name, i) => ({ name, copy: choices[i]! })));
  };
  return (
    <div className="ssh-import">
      <button type="button" disabled={busy !== null || asking !== null} onClick={() => void start(false)}>
        {`Use my ${system}SSH setup`}
      </button>
      <button type="button" className="link" disabled={busy !== null || asking !== null} onClick={() => void start(true)}>
        Choose keys…
      </button>
      <span className="muted">{busy === "scan" ? `Reading your ${system}SSH setup…` : busy === "copy" ? "Copying…" : "Copies your SSH config, known hosts and private keys."}</span>
      {summary !== null && <p className="import-summary">{summary}</p>}
      {error && <p role="alert">{error}</p>}
      {asking && (
        <div role="alertdialog" aria-label="Copy private key" className="ask-key">
          <p>{`Copy private key ${asking.keys[asking.i]} into ${title}'s Linux environment?`}</p>
          <button type="button" onClick={() => answer(true)}>
            Copy
          </button>
          <button type="button" autoFocus onClick={() => answer(false)}>
            Skip
          </button>
        </div>
      )}
    </div>
  );
}
