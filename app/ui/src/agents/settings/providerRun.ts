// A provider's setup run (Rere Doru and Codex): install, sign in, confirm.
// The in-progress flag and the run generation outlive the page, so a run
// cut off by closing the overlay resumes at its next step and answers of
// the older run are dropped.
import { harnessName } from "../../chat/harness";
import { refusalFor, thisPcOnlyText } from "../../client/refusals";

const RD = harnessName("muse", "full");
export const STEPS = ["install", "signIn", "confirm"] as const;
export type Step = (typeof STEPS)[number];
export type StepState = { state: "pending" | "running" | "done" | "failed"; error: string | null };
export type Steps = Record<Step, StepState>;
export type ProviderStatus = { installed: boolean; version: string | null; signedIn: boolean; viaApiKey: boolean };

export function asProviderStatus(v: unknown): ProviderStatus {
  const o = (v ?? {}) as Record<string, unknown>;
  return { installed: o.installed === true, version: typeof o.version === "string" ? o.version : null, signedIn: o.signedIn === true, viaApiKey: o.viaApiKey === true };
}

// Starting at a step marks the ones before it done, the rest pending.
export function startSteps(at: Step): Steps {
  const i = STEPS.indexOf(at);
  return Object.fromEntries(STEPS.map((s, j) => [s, { state: j < i ? "done" : "pending", error: null }])) as Steps;
}
export const mark = (steps: Steps, step: Step, state: StepState["state"], error: string | null = null): Steps => ({ ...steps, [step]: { state, error } });

export function nextStep(s: ProviderStatus): Step | null {
  if (!s.installed) return "install";
  if (!s.signedIn) return "signIn";
  return null;
}

const runs: Record<string, { inProgress: boolean; gen: number }> = {};
const run = (kind: string) => (runs[kind] ??= { inProgress: false, gen: 0 });
export function beginRun(kind: string): number {
  const r = run(kind);
  r.inProgress = true;
  return ++r.gen;
}
export const isCurrent = (kind: string, gen: number) => run(kind).gen === gen;
export const inProgress = (kind: string) => run(kind).inProgress;
export function endRun(kind: string): void {
  run(kind).inProgress = false;
}

export type ProviderTexts = {
  name: string;
  intro: string;
  steps: Record<Step, string>;
  signedIn: string;
  setUp: string;
  signIn: string;
  signOut: string;
  link: string;
  errors: Record<string, string>;
  signOutFailed: string;
  unreadable: string;
};

export const PROVIDER_TEXTS: Record<"muse" | "codex", ProviderTexts> = {
  muse: {
    name: RD,
    intro: `Run Diza's ${RD} in your threads.`,
    steps: { install: `Install ${RD}`, signIn: "Sign in to Diza", confirm: `Confirm ${RD} is ready` },
    signedIn: "Signed in to Diza",
    setUp: `Set up ${RD}`,
    signIn: "Sign in to Diza",
    signOut: "Sign out of Diza",
    link: "Open Diza sign-in",
    errors: {
      providerInstallFailed: "Rere Doru couldn't be installed. Check your connection and try again.",
      providerLoginFailed: "The sign-in wasn't completed.",
      providerNotReady: "Rere Doru still isn't ready. Try again.",
    },
    signOutFailed: "Couldn't sign out of Diza. Try again.",
    unreadable: "Couldn't read Rere Doru's status.",
  },
  codex: {
    name: harnessName("codex", "full"),
    intro: "Run OpenAI's Codex in your threads.",
    steps: { install: "Install Codex", signIn: "Sign in to ChatGPT", confirm: "Confirm Codex is ready" },
    signedIn: "Signed in to ChatGPT",
    setUp: "Set up Codex",
    signIn: "Sign in to ChatGPT",
    signOut: "Sign out of ChatGPT",
    link: "Open ChatGPT sign-in",
    errors: {
      providerInstallFailed: "Codex couldn't be installed. Check your connection and try again.",
      providerLoginFailed: "Sign-in didn't finish. Try again.",
      providerNotReady: "Codex still isn't ready. Try again.",
    },
    signOutFailed: "Couldn't sign out of ChatGPT. Try again.",
    unreadable: "Couldn't read Codex's status.",
  },
};

// A failed step's text: the card's codes (its own and the native side's
// "thisPcOnly"), else the native refusal itself.
export const errorFor = (t: ProviderTexts, error: string | null) =>
  refusalFor(error ?? "", { ...t.errors, thisPcOnly: thisPcOnlyText(t.name) }, "Something went wrong. Try again.");

// A login event belongs to this card's run only for "provider:" + kind.
export const ownsLogin = (kind: string, p: unknown) => (p as { agentId?: unknown } | null)?.agentId === `provider:${kind}`;
