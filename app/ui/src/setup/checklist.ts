// The This PC set-up checklist as a pure state machine: its stored state,
// the texts of each step, failure reasons, the engine step's polling and
// the reconciliation with what the distribution and the engine report.
//
// The checklist keeps a WSL step that waits for its restart (or that the page
// is turning on) while the distribution still reads "wslMissing": before the
// restart WSL is still missing, and resetting the step would take away
// "Restart now". The fullscreen browser's Escape is taken in the capture
// phase, so collapsing it never also interrupts the agent.

export const STORAGE_KEY = "agents:first-run-this-pc";
export const STEP_IDS = ["wsl", "engine", "claude", "git"] as const;
export type StepId = (typeof STEP_IDS)[number];
export type StepStatus = "todo" | "running" | "done" | "skipped" | "failed";
export type Step = { status: StepStatus; reason: string | null; rebootRequired: boolean; progress: string | null; note: string | null };
export type Checklist = { steps: Record<StepId, Step>; updatedAtMs: number; celebrate?: "gate" | "panel" };

export const TITLES: Record<StepId, string> = { wsl: "Windows Subsystem for Linux", engine: "Quorrin engine", claude: "Sign in to Claude", git: "Git" };
export const INTRO = "About 5 minutes and 1–2 GB of disk. May need one restart.";
export const POLL_MS = 2000;
export const POLL_LIMIT = 1800;
export const PRESENCE_MS = 3000;

const STATUSES = new Set<StepStatus>(["todo", "running", "done", "skipped", "failed"]);
export const TODO: Step = { status: "todo", reason: null, rebootRequired: false, progress: null, note: null };

export function fresh(now = 0): Checklist {
  return { steps: { wsl: TODO, engine: TODO, claude: TODO, git: TODO }, updatedAtMs: now };
}

export function parseChecklist(raw: string | null): Checklist {
  const out = fresh();
  if (!raw) return out;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return out;
  }
  if (!v || typeof v !== "object") return out;
  const o = v as Record<string, unknown>;
  for (const id of STEP_IDS) {
    const e = o[id] as Partial<Step> | undefined;
    if (!e || typeof e !== "object" || !STATUSES.has(e.status as StepStatus)) continue;
    out.steps[id] = {
      status: e.status as StepStatus,
      reason: typeof e.reason === "string" ? e.reason : null,
      rebootRequired: e.rebootRequired === true,
      progress: typeof e.progress === "string" ? e.progress : null,
      note: typeof e.note === "string" ? e.note : null,
    };
  }
  if (typeof o.updatedAtMs === "number") out.updatedAtMs = o.updatedAtMs;
  if (o.celebrate === "gate" || o.celebrate === "panel") out.celebrate = o.celebrate;
  return out;
}

export function serializeChecklist(c: Checklist): string {
  return JSON.stringify({ ...c.steps, updatedAtMs: c.updatedAtMs, ...(c.celebrate ? { celebrate: c.celebrate } : {}) });
}

export function setStep(c: Checklist, id: StepId, patch: Partial<Step>, now: number): Checklist {
  return { ...c, steps: { ...c.steps, [id]: { ...c.steps[id], ...patch } }, updatedAtMs: now };
}

export function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

export function statusText(step: Step, elapsedMs: number | null = null): string {
  if (step.rebootRequired) return "Restart Windows to continue";
  switch (step.status) {
    case "todo":
      return "To do";
    case "running":
      return `${step.progress ?? "Working…"}${elapsedMs !== null ? ` ${elapsed(elapsedMs)}` : ""}`;
    case "done":
      return "Done";
    case "skipped":
      return "Skipped";
    case "failed":
      return `Failed — ${step.reason ?? "Something went wrong"} · Retry`;
  }
}

export function engineProgress(state: string): string {
  switch (state) {
    case "creating":
      return "Downloading Ubuntu…";
    case "provisioning":
      return "Installing tools…";
    case "starting":
      return "Starting the engine…";
    case "keeper":
      return "Keeping it running…";
    default:
      return "Working…";
  }
}

export type Failure = { code: string; reason: string };

const FIXED: Record<string, string> = {
  elevationDeclined: "Windows needs your permission to turn on WSL",
  wslBlockedByPolicy: "WSL is turned off by your organization",
  wslNeedsReboot: "Restart Windows to continue",
  wslMissing: "WSL is not turned on",
  wslEnableFailed: "WSL could not be turned on",
  insufficientDisk: "Not enough free disk space",
  foreignDistro: "A Linux environment with this name already exists",
  noInternet: "No internet connection",
  keeperFailed: "The engine could not be kept running",
  engineTimedOut: "The engine took too long to set up",
};
const f = (code: string): Failure => ({ code, reason: FIXED[code]! });

// What a failed command means for the person.
export function failureReason(err: unknown): Failure {
  if (err && typeof err === "object" && typeof (err as Failure).code === "string" && typeof (err as Failure).reason === "string") {
    return { code: (err as Failure).code, reason: (err as Failure).reason };
  }
  const text = typeof err === "string" ? err : err instanceof Error ? err.message : JSON.stringify(err ?? "");
  const t = text.toLowerCase();
  if (/elevationdeclined|1223|cancel|declined/.test(t)) return f("elevationDeclined");
  if (/wslblockedbypolicy|policy|organization/.test(t)) return f("wslBlockedByPolicy");
  for (const code of ["wslNeedsReboot", "wslMissing", "wslEnableFailed", "insufficientDisk", "foreignDistro"]) if (text.includes(code)) return f(code);
  if (/network|offline|internet|unreachable|timeout|timed out/.test(t)) return f("noInternet");
  return { code: "setupFailed", reason: text };
}

const BROKEN: Record<string, Failure> = {
  install: { code: "distroInstallFailed", reason: "No internet connection" },
  provision: { code: "provisionFailed", reason: "The engine tools could not be installed" },
  claudeInstall: { code: "claudeInstallFailed", reason: "Claude Code could not be installed" },
  userSetup: { code: "userSetupFailed", reason: "The Linux user could not be set up" },
  marker: { code: "markerFailed", reason: "The engine setup could not be recorded" },
  foreignDistro: f("foreignDistro"),
  overrideRefused: { code: "overrideRefused", reason: "The Linux environment name is not allowed" },
};
export function brokenReason(reason: unknown): Failure {
  return (typeof reason === "string" && BROKEN[reason]) || { code: "distroBroken", reason: "The Linux environment is broken" };
}

export type DistroState = { state: string; reason?: string };
export function readDistro(v: unknown): DistroState | null {
  // A presence answer: "present", "absent", or "unknown", which says nothing
  // (wsl.exe did not answer in time, or not at all).
  if (typeof v === "string") return v === "unknown" ? null : { state: v };
  if (v && typeof v === "object" && typeof (v as DistroState).state === "string") {
    const r = (v as { reason?: unknown }).reason;
    return { state: (v as DistroState).state, ...(typeof r === "string" ? { reason: r } : {}) };
  }
  return null;
}
export type Engine = { state?: unknown; keeper?: unknown; fallbackReason?: unknown } | null;
export const engineRunning = (e: Engine) => !!e && e.state === "running";
export const keeperFailed = (e: Engine) => !!e && e.fallbackReason === "keeperFailed";

// Shown as the Agents app's gate: on Windows only, until WSL and the
// engine are done, or to celebrate a finish that happened there.
export function gateShown(windows: boolean, c: Checklist): boolean {
  if (!windows) return false;
  if (c.steps.wsl.status !== "done" || c.steps.engine.status !== "done") return true;
  return allFinished(c) && c.celebrate === "gate";
}
export function allFinished(c: Checklist): boolean {
  return STEP_IDS.every((id) => c.steps[id].status === "done" || c.steps[id].status === "skipped");
}

// A step finished: celebrate where the last one finished.
export function finishStep(c: Checklist, id: StepId, status: "done" | "skipped" | "failed", now: number, where: "gate" | "panel", extra: Partial<Step> = {}): Checklist {
  const next = setStep(c, id, { status, progress: null, rebootRequired: false, ...(status === "failed" ? {} : { reason: null }), ...extra }, now);
  return allFinished(next) && !allFinished(c) ? { ...next, celebrate: where } : next;
}
export function clearCelebrate(c: Checklist): Checklist {
  if (!c.celebrate) return c;
  const { celebrate: _gone, ...rest } = c;
  return rest;
}
export function stepOutcome(step: Step, code?: string): string {
  return step.status === "failed" ? `failed:${code ?? "setupFailed"}` : step.status;
}

// One poll of distro_status during the engine step.
export type DistroPoll = { next: Checklist; go: "poll" | "ready" | "stop"; armRestart: boolean; failed?: Failure };
export function onDistroPoll(c: Checklist, d: DistroState, now: number): DistroPoll {
  switch (d.state) {
    case "wslNeedsReboot": {
      const n = setStep(setStep(c, "wsl", { status: "running", rebootRequired: true }, now), "engine", TODO, now);
      return { next: n, go: "stop", armRestart: true };
    }
    case "wslMissing":
      return { next: setStep(setStep(c, "wsl", TODO, now), "engine", TODO, now), go: "stop", armRestart: false };
    case "broken": {
      const b = brokenReason(d.reason);
      return { next: setStep(c, "engine", { status: "failed", reason: b.reason, progress: null }, now), go: "stop", armRestart: false, failed: b };
    }
    case "absent": {
      const b: Failure = { code: "distroInstallFailed", reason: "No internet connection" };
      return { next: setStep(c, "engine", { status: "failed", reason: b.reason, progress: null }, now), go: "stop", armRestart: false, failed: b };
    }
    case "ready":
      return { next: c, go: "ready", armRestart: false };
    default:
      return { next: setStep(c, "engine", { status: "running", progress: engineProgress(d.state) }, now), go: "poll", armRestart: false };
  }
}

// Corrects the checklist from what the distribution and the engine say.
// `working` names the steps this page is running right now.
export type Reconciled = { next: Checklist; armRestart: boolean; resume: StepId[]; reopened: { step: StepId; state: string }[] };
export function reconcile(c: Checklist, d: DistroState | null, engine: Engine, working: ReadonlySet<StepId>, now: number): Reconciled {
  let n = c;
  let armRestart = false;
  const resume: StepId[] = [];
  const reopened: { step: StepId; state: string }[] = [];
  const set = (id: StepId, p: Partial<Step>) => (n = setStep(n, id, p, now));
  const backDone = (...ids: StepId[]) => {
    for (const id of ids) if (n.steps[id].status === "done") set(id, TODO);
  };
  if (!d) return { next: n, armRestart, resume, reopened };

  if (d.state === "wslNeedsReboot") {
    if (!(n.steps.wsl.status === "running" && n.steps.wsl.rebootRequired)) armRestart = true;
    set("wsl", { status: "running", rebootRequired: true, reason: null });
  } else if (d.state === "wslMissing") {
    // Until the restart WSL still reads as missing: a step waiting for the
    // restart keeps its "Restart now".
    if (!(n.steps.wsl.status === "running" && (n.steps.wsl.rebootRequired || working.has("wsl")))) set("wsl", TODO);
    set("engine", TODO);
    backDone("claude", "git");
  } else if (n.steps.wsl.status !== "done") set("wsl", { status: "done", rebootRequired: false, reason: null, progress: null });

  const engineOk = d.state === "ready" && engineRunning(engine) && !keeperFailed(engine);
  if (engineOk && n.steps.engine.status !== "done" && !working.has("engine")) set("engine", { status: "done", reason: null, progress: null });

  if (n.steps.engine.status === "done" && c.steps.engine.status === "done" && (d.state === "broken" || d.state === "absent")) {
    if (d.state === "broken") set("engine", { status: "failed", reason: brokenReason(d.reason).reason });
    else set("engine", TODO);
    reopened.push({ step: "engine", state: d.state });
    backDone("claude", "git");
  }

  for (const id of STEP_IDS) {
    const s = n.steps[id];
    if (s.status !== "running" || working.has(id)) continue;
    if (id === "wsl" && s.rebootRequired) continue;
    // A running step with nobody working on it: the engine step resumes
    // while its distribution is still being made, or when its making broke
    // (the resumed poll says why), the others start over.
    if (id === "engine" && ["creating", "provisioning", "starting", "ready", "broken"].includes(d.state) && !engineOk) resume.push(id);
    else set(id, { status: "todo", progress: null });
  }
  return { next: n, armRestart, resume, reopened };
}

// The sign-in verdict of "claude:login" for This PC.
export function loginVerdict(p: { authed?: unknown; retryable?: unknown }): "done" | "retry" | "failed" {
  if (p.authed === true) return "done";
  return p.retryable === true ? "retry" : "failed";
}
export const LOGIN_TEXTS = {
  waiting: "Waiting for sign-in…",
  wrongCode: "That code wasn't accepted. Check you copied all of it.",
  expired: "That sign-in expired. Start it again.",
  notCompleted: "The sign-in wasn't completed",
};
