// "Set up This PC": the four steps that give this PC its own Linux engine,
// run through the distribution, sign-in and engine commands and corrected
// from what they report while the checklist is shown.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { agents, desktop, errorText, firstrunLog } from "../client/commands";
import { subscribe } from "../client/listen";
import {
  clearCelebrate,
  engineRunning,
  failureReason,
  finishStep,
  INTRO,
  keeperFailed,
  LOGIN_TEXTS,
  loginVerdict,
  onDistroPoll,
  POLL_LIMIT,
  POLL_MS,
  PRESENCE_MS,
  readDistro,
  reconcile,
  setStep,
  statusText,
  STEP_IDS,
  stepOutcome,
  TITLES,
  type Checklist,
  type Engine,
  type StepId,
} from "./checklist";
import { getChecklist, setChecklist, subscribeChecklist } from "./store";
import "./setup.css";

const THIS_PC = "thispc:claude";
const RESTART_FAILED = "The app could not restart Windows. Restart it yourself to continue.";
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function update(f: (c: Checklist) => Checklist): Checklist {
  const next = f(getChecklist());
  setChecklist(next);
  return next;
}

export function ThisPcChecklist({ where, projectCount = 0, onAddProject, onDismiss }: { where: "gate" | "panel"; projectCount?: number; onAddProject?: () => void; onDismiss?: () => void }) {
  const c = useSyncExternalStore(subscribeChecklist, getChecklist);
  const working = useRef(new Set<StepId>());
  const started = useRef<Partial<Record<StepId, number>>>({});
  const [now, setNow] = useState(Date.now());
  const [calm, setCalm] = useState<string | null>(null);
  const [login, setLogin] = useState<{ url: string | null; code: string; note: string | null; submitting: boolean }>({ url: null, code: "", note: null, submitting: false });
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // The elapsed time of running steps.
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);

  const begin = (id: StepId) => {
    working.current.add(id);
    started.current[id] = Date.now();
  };
  // A failure is logged by its code; the step keeps the text for the person.
  const finish = (id: StepId, status: "done" | "skipped" | "failed", extra: Parameters<typeof finishStep>[5] = {}, code?: string) => {
    working.current.delete(id);
    const next = update((x) => finishStep(x, id, status, Date.now(), where, extra));
    const t0 = started.current[id];
    void firstrunLog({ kind: "step", step: id, outcome: stepOutcome(next.steps[id], code), durMs: t0 ? Date.now() - t0 : 0 }).catch(() => {});
    if (status === "done" && (id === "engine" || id === "claude")) agents("harness_cli_sync").catch(() => {});
  };
  const fail = (id: StepId, e: unknown) => {
    const f = failureReason(e);
    finish(id, "failed", { reason: f.reason }, f.code);
  };

  const armRestart = async () => {
    await agents("firstrun_arm_runonce").catch(() => {});
  };

  const startWsl = async () => {
    begin("wsl");
    update((x) => setStep(x, "wsl", { status: "running", reason: null, progress: null }, Date.now()));
    try {
      const r = (await agents("wsl_enable_begin")) as { rebootRequired?: unknown } | null;
      if (r?.rebootRequired === true) {
        await armRestart();
        working.current.delete("wsl");
        update((x) => setStep(x, "wsl", { status: "running", rebootRequired: true }, Date.now()));
      } else finish("wsl", "done");
    } catch (e) {
      fail("wsl", e);
    }
  };

  const restartNow = async () => {
    setCalm(null);
    await firstrunLog({ kind: "reboot" }).catch(() => {});
    await agents("firstrun_restart_now").catch((e) => {
      // The step keeps waiting: the person can restart Windows themselves.
      setCalm(`${RESTART_FAILED} (${errorText(e)})`);
    });
  };

  const runEngine = useCallback(async (create: boolean) => {
    if (working.current.has("engine")) return;
    begin("engine");
    update((x) => setStep(x, "engine", { status: "running", reason: null, progress: "Downloading Ubuntu…" }, Date.now()));
    try {
      if (create) await agents("distro_create");
      let polls = 0;
      for (; polls < POLL_LIMIT; polls++) {
        if (!live.current) return;
        const d = readDistro(await agents("distro_status"));
        if (!d) {
          await sleep(POLL_MS);
          continue;
        }
        const step = onDistroPoll(getChecklist(), d, Date.now());
        setChecklist(step.next);
        if (step.armRestart) await armRestart();
        if (step.failed) {
          working.current.delete("engine");
          return finish("engine", "failed", { reason: step.failed.reason }, step.failed.code);
        }
        if (step.go === "stop") {
          working.current.delete("engine");
          return;
        }
        if (step.go === "ready") break;
        await sleep(POLL_MS);
      }
      for (; polls < POLL_LIMIT; polls++) {
        if (!live.current) return;
        const e = (await agents("gui_engine_status")) as Engine;
        if (engineRunning(e)) {
          update((x) => setStep(x, "engine", { progress: "Keeping it running…" }, Date.now()));
          await sleep(POLL_MS);
          const again = (await agents("gui_engine_status")) as Engine;
          if (keeperFailed(again)) return finish("engine", "failed", { reason: "The engine could not be kept running" }, "keeperFailed");
          if (engineRunning(again)) return finish("engine", "done");
        }
        await sleep(POLL_MS);
      }
      finish("engine", "failed", { reason: "The engine took too long to set up" }, "engineTimedOut");
    } catch (e) {
      const f = failureReason(e);
      if (f.code === "wslNeedsReboot") {
        working.current.delete("engine");
        await armRestart();
        update((x) => setStep(setStep(x, "wsl", { status: "running", rebootRequired: true }, Date.now()), "engine", { status: "todo", progress: null }, Date.now()));
        return;
      }
      fail("engine", e);
    }
  }, []);

  const startClaude = async () => {
    begin("claude");
    setLogin({ url: null, code: "", note: null, submitting: false });
    update((x) => setStep(x, "claude", { status: "running", reason: null, progress: LOGIN_TEXTS.waiting }, Date.now()));
    try {
      const s = (await agents("distro_claude_login_status")) as { signedIn?: unknown } | null;
      if (s?.signedIn === true) return finish("claude", "done");
      const url = await agents("distro_claude_login_begin");
      setLogin((l) => ({ ...l, url: typeof url === "string" ? url : null }));
    } catch (e) {
      fail("claude", e);
    }
  };
  const submitCode = async () => {
    const code = login.code.trim();
    if (!code) return;
    setLogin((l) => ({ ...l, submitting: true, note: null }));
    try {
      await agents("claude_login_submit", { agentId: THIS_PC, code });
    } catch {
      setLogin((l) => ({ ...l, submitting: false, note: LOGIN_TEXTS.expired }));
    }
  };
  const skipClaude = async () => {
    await agents("claude_login_cancel", { agentId: THIS_PC }).catch(() => {});
    setLogin({ url: null, code: "", note: null, submitting: false });
    finish("claude", "skipped");
  };

  const startGit = async () => {
    begin("git");
    update((x) => setStep(x, "git", { status: "running", reason: null, progress: null }, Date.now()));
    try {
      const r = (await agents("distro_git_setup")) as { note?: unknown } | null;
      if (r && typeof r.note === "string" && r.note !== "") finish("git", "skipped", { note: r.note });
      else finish("git", "done");
    } catch (e) {
      fail("git", e);
    }
  };

  // The sign-in's verdict.
  useEffect(() => {
    const sub = subscribe<{ agentId?: string; authed?: unknown; retryable?: unknown }>("claude:login", (p) => {
      if (p?.agentId !== THIS_PC || getChecklist().steps.claude.status !== "running") return;
      const v = loginVerdict(p);
      if (v === "done") {
        setLogin({ url: null, code: "", note: null, submitting: false });
        finish("claude", "done");
      } else if (v === "retry") setLogin((l) => ({ ...l, submitting: false, note: LOGIN_TEXTS.wrongCode }));
      else {
        setLogin({ url: null, code: "", note: null, submitting: false });
        finish("claude", "failed", { reason: LOGIN_TEXTS.notCompleted }, "signInNotCompleted");
      }
    });
    return () => sub.unlisten();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Reconciling with what the distribution and the engine say: at once,
  // on engine events and on every presence poll while shown.
  const check = useCallback(
    async (presence: boolean) => {
      let d = null;
      try {
        d = readDistro(await agents(presence ? "distro_presence" : "distro_status"));
        if (!d && presence) d = readDistro(await agents("distro_status"));
      } catch {
        return;
      }
      const engine = (await agents("gui_engine_status").catch(() => null)) as Engine;
      if (!live.current) return;
      const was = getChecklist();
      const r = reconcile(was, d, engine, working.current, Date.now());
      setChecklist(r.next);
      // An engine found done here (not by this page's own step) gets its
      // harnesses looked at again too: the CLIs are in the distribution now.
      if (was.steps.engine.status !== "done" && r.next.steps.engine.status === "done") agents("harness_cli_sync").catch(() => {});
      if (r.armRestart) void armRestart();
      for (const o of r.reopened) void firstrunLog({ kind: "step", step: o.step, outcome: `reopened:${o.state}`, durMs: 0 }).catch(() => {});
      for (const id of r.resume) {
        void firstrunLog({ kind: "resumed", step: id }).catch(() => {});
        if (id === "engine") void runEngine(false);
      }
    },
    [runEngine],
  );
  useEffect(() => {
    void check(false);
    const t = setInterval(() => void check(true), PRESENCE_MS);
    const subs = [subscribe("tillerd:status", () => void check(false)), subscribe("tillerd:update", () => void check(false))];
    return () => {
      clearInterval(t);
      subs.forEach((s) => s.unlisten());
    };
  }, [check]);

  const actions: Record<StepId, () => void> = { wsl: () => void startWsl(), engine: () => void runEngine(true), claude: () => void startClaude(), git: () => void startGit() };
  const celebrate = STEP_IDS.every((id) => c.steps[id].status === "done" || c.steps[id].status === "skipped") && c.celebrate;
  const dismiss = () => {
    update(clearCelebrate);
    onDismiss?.();
  };
  const wslBlocks = c.steps.wsl.status !== "done";

  return (
    <section className={`thispc thispc-${where}`} aria-label="Set up This PC">
      {celebrate ? (
        <div className="thispc-ready">
          <h2>This PC is ready</h2>
          <p>Threads on This PC now run in its own Linux engine. Add a project to start one.</p>
          <div className="thispc-actions">
            <button
              type="button"
              className="primary"
              onClick={() => {
                update(clearCelebrate);
                onAddProject?.();
              }}
            >
              {projectCount > 0 ? "Add a project" : "Add your first project"}
            </button>
            <button type="button" onClick={dismiss}>
              Dismiss
            </button>
          </div>
        </div>
      ) : (
        <>
          <h2>Set up This PC</h2>
          <p className="muted">{INTRO}</p>
          {calm && <p className="muted thispc-calm">{calm}</p>}
          <ol className="thispc-steps">
            {STEP_IDS.map((id) => {
              const s = c.steps[id];
              const t0 = started.current[id];
              const blockedByWsl = id !== "wsl" && wslBlocks;
              return (
                <li key={id} data-step={id} data-status={s.status}>
                  <span className={`thispc-mark mark-${s.status}`} aria-hidden="true" />
                  <div className="thispc-text">
                    <strong>{TITLES[id]}</strong>
                    <span className="thispc-status" aria-live="polite">
                      {statusText(s, s.status === "running" && t0 ? now - t0 : null)}
                    </span>
                    {s.note && <span className="muted">{s.note}</span>}
                    {id === "claude" && s.status === "running" && login.url && (
                      <div className="thispc-login">
                        <div>
                          <button type="button" className="link" onClick={() => desktop.openUrl(login.url!).catch(() => {})}>
                            Open the sign-in page
                          </button>
                          <button type="button" className="link" onClick={() => desktop.writeText(login.url!).catch(() => {})}>
                            Copy link
                          </button>
                        </div>
                        <form
                          onSubmit={(e) => {
                            e.preventDefault();
                            void submitCode();
                          }}
                        >
                          <input aria-label="Sign-in code" placeholder="Paste the code" value={login.code} onChange={(e) => setLogin((l) => ({ ...l, code: e.target.value }))} />
                          <button type="submit" disabled={login.submitting || login.code.trim() === ""}>
                            Submit
                          </button>
                        </form>
                        {login.note && <p role="alert">{login.note}</p>}
                      </div>
                    )}
                  </div>
                  <div className="thispc-actions">
                    {s.rebootRequired && (
                      <button type="button" className="primary" onClick={() => void restartNow()}>
                        Restart now
                      </button>
                    )}
                    {(s.status === "todo" || s.status === "failed") && !s.rebootRequired && (
                      <button type="button" disabled={blockedByWsl} onClick={actions[id]}>
                        {s.status === "failed" ? "Retry" : "Start"}
                      </button>
                    )}
                    {id === "claude" && (s.status === "running" || s.status === "todo" || s.status === "failed") && (
                      <button type="button" onClick={() => void skipClaude()}>
                        Skip
                      </button>
                    )}
                  </div>
                </li>
              );
            })}
          </ol>
          {where === "panel" && onDismiss && (
            <div className="thispc-actions">
              <button type="button" onClick={onDismiss}>
                Close
              </button>
            </div>
          )}
        </>
      )}
    </section>
  );
}
