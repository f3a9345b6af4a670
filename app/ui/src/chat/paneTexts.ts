// The chat pane's words for a failure, a request's subject and the
// composer's placeholder.
import { knownRefusalText, splitRefusal } from "../client/refusals";
import { harnessName } from "./harness";

const CODEX_INSTALL = "npm install -g @openai/codex";

// "harnessTerminalUnsupported" in the words of the harness it refused.
export const chatOnlyText = (harness: string) => `${harnessName(harness)} runs only on the chat surface.`;

// Where the thread runs and its permission mode, for the failures that name them.
export type FailurePlace = { host?: string; posture?: string };
export function failureText(code: string, harness: string, label = "Claude", place: FailurePlace = {}): string {
  return knownFailureText(code, harness, label, place) ?? "Could not reach the Claude agent host. Is the daemon running?";
}
// The words of a failure whose code is known; null for any other.
export function knownFailureText(code: string, harness: string, label = "Claude", place: FailurePlace = {}): string | null {
  const mapped = knownRefusalText(code);
  if (mapped !== null) return mapped;
  const { code: c, detail } = splitRefusal(code);
  switch (c) {
    case "agentOwnedElsewhere":
      return detail?.trim()
        ? `This agent is already open in ${detail.trim()}. Open it there, or quit that app to use it here.`
        : "This agent is already open in another Quorrin install. Quit that app to use it here.";
    case "respawnExhausted":
      return `${label} could not be restarted after 3 attempts. Your unsent message and attachments are kept — Retry to try again.`;
    case "notAGuiAgent":
      return "This agent runs in the terminal, not the chat surface.";
    case "cloneNotReady":
      return "This agent's vuvudazid is taking longer than expected to prepare.";
    case "projectFolderMissing":
      return "This project's folder is missing — it was moved, renamed or deleted. Locate it from the project row, then retry.";
    case "remoteHostNotReady":
      return "Remote chat isn't ready. Check that the host is provisioned, its Linux OS and architecture are supported, and this app includes the matching Linux daemon, then retry.";
    case "bareIsLocalOnly":
      return "Bare mode is local-only; turn it off to open this remote agent.";
    case "tuiStillRunning":
      return "This agent's terminal session is still running. Stop it in Quorrin to continue here.";
    case "unknownAgentKind":
      return "This thread was created by a newer version of the app. Update this app to open it.";
    case "resumeUnverified":
      return "Couldn't check this thread's conversation. Retry.";
    case "harnessNotInstalled":
      return harness === "codex"
        ? `Codex is not installed. Install it with: ${CODEX_INSTALL}`
        : `${harnessName("muse")} is not installed. Install it, then retry:`;
    case "harnessLoginRequired":
      return harness === "codex" ? "Codex is not signed in. Run codex login in a terminal, then try again." : `${harnessName(harness === "claude" ? "claude" : "muse")} isn't signed in. Sign in, then retry.`;
    case "museDaemonTooOld":
      return `The tillerd needs an update to run ${harnessName("muse")}.`;
    case "harnessDaemonTooOld":
      return harness === "codex" ? "The tillerd needs an update to run Codex." : "The tillerd needs an update to run this thread.";
    case "codexSandboxUnavailable":
      return place.host && place.posture
        ? `Codex can't sandbox commands on ${place.host}, so this thread can't start in ${place.posture}. Pick Full Access, or fix sandboxing on the host.`
        : "Codex can't sandbox commands on this host, so this thread can't start in its posture. Pick Full Access, or fix sandboxing on the host.";
    case "harnessTerminalUnsupported":
      return chatOnlyText(harness);
    case "harnessInvalidValue":
      return "This thread's settings name a value its harness does not offer.";
    default:
      return null;
  }
}

// What a permission request is about, shown under its heading.
export function requestSubject(tool: string, input: unknown): string {
  const o = (typeof input === "object" && input !== null ? input : {}) as Record<string, unknown>;
  const s = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : null);
  if (tool === "Bash") return s("command") ?? "";
  if (["Read", "Write", "Edit", "MultiEdit", "NotebookEdit"].includes(tool)) return s("file_path") ?? s("notebook_path") ?? "";
  if (tool === "WebFetch") return s("url") ?? "";
  if (tool === "WebSearch") return s("query") ?? "";
  if (tool === "Glob" || tool === "Grep") return s("pattern") ?? "";
  try {
    return JSON.stringify(input);
  } catch {
    return "";
  }
}

export function alwaysAllowLabel(tool: string): string {
  if (tool === "Bash") return "Always allow Bash (all commands)";
  const mcp = /^mcp__([^_]+(?:_[^_]+)*)__(.+)$/.exec(tool);
  if (mcp) return `Always allow ${mcp[2]} (${mcp[1]})`;
  return `Always allow ${tool}`;
}

export type ComposerFacts = { blocking: boolean; ghost: boolean; connecting: boolean; limitedUntil: string | null; busy: boolean; name: string };
export function placeholder(f: ComposerFacts): string {
  if (f.blocking) return "Answer the request above to continue…";
  if (f.ghost) return "";
  if (f.connecting) return `Message ${f.name} — sends when connected`;
  if (f.limitedUntil) return `Usage limit reached — messages send at ${f.limitedUntil}`;
  if (f.busy) return `${f.name} is working — send anyway`;
  return `Message ${f.name}…`;
}

// The failure banner's actions, as fit its code: a daemon too old for the
// harness can be updated, a PC without its engine set up, and settings
// that name a value the harness lacks are fixed in the settings.
export type FailureAction = "retry" | "updateDaemon" | "setUpThisPc" | "openSettings" | "dismiss";
export function failureActions(code: string): FailureAction[] {
  const c = splitRefusal(code).code;
  if (c === "museDaemonTooOld" || c === "harnessDaemonTooOld") return ["updateDaemon", "retry", "dismiss"];
  if (c === "thisPcNotSetUp" || c === "distroMissing" || c === "distroBroken") return ["setUpThisPc", "retry", "dismiss"];
  if (c === "harnessInvalidValue" || c === "codexSandboxUnavailable" || c === "harnessNotInstalled") return ["openSettings", "retry", "dismiss"];
  return ["retry", "dismiss"];
}

export const BARE_HINT =
  "This agent runs against an isolated Claude config dir. It needs a one-time `/login` in that dir before it can talk to the API — the app cannot do that for you.";
