// The chat's own texts that are worked out from what the engine or the
// harness said.
import { harnessName } from "./harness";

const ERROR_WORDS = /\b(error|errors|overloaded|failed|failure|refused|denied|unauthorized|timed out|timeout|econnrefused|enotfound|panic|fatal)\b/i;

export function stderrNotice(text: string, truncated: boolean): { text: string; tone: "info" | "error" } {
  const t = text.trim();
  const chars = Array.from(t);
  let shown = chars.length > 400 ? chars.slice(0, 400).join("") + "…" : t;
  if (truncated) shown += "…";
  return { text: shown, tone: ERROR_WORDS.test(t) ? "error" : "info" };
}

const LIMIT = /quota exhausted|usage limit|usage window|rate_limit_error|error 429/i;
export const isUsageLimit = (t: string) => LIMIT.test(t);

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");
export function shortTime(ms: number): string {
  const d = new Date(ms);
  return `${MONTHS[d.getMonth()]} ${two(d.getDate())}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The notice for a turn that failed on a usage limit.
export function usageLimitText(text: string): string {
  const iso = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?/.exec(text);
  if (iso) {
    const t = Date.parse(iso[0]);
    if (Number.isFinite(t)) return `Usage limit reached · resets ${shortTime(t)}`;
  }
  let rest = text.trim().replace(/^API error\s*/i, "").replace(/^\d{3}\b\s*/, "");
  rest = rest.replace(/\s*\(\w*_error\)\s*$/, "").trim();
  return rest === "" ? "Usage limit reached." : rest;
}

export function capacityText(code: string, message: string): string {
  const tail = "Close or reap idle agents, then send again.";
  if (code === "capacity") {
    const m = /(\d+)\s*\/\s*(\d+)/.exec(message);
    if (m) {
      const n = Number(m[1]);
      return `Not started: this machine is already running ${n} ${n === 1 ? "Claude agent" : "Claude agents"} (cap ${m[2]}). ${tail}`;
    }
  } else {
    const free = /(\d+(?:\.\d+)?)%\s*memory free/.exec(message);
    const floor = /floor\s*(\d+(?:\.\d+)?)%/.exec(message);
    if (free && floor) return `Not started: memory is low (${free[1]}% free, floor ${floor[1]}%). ${tail}`;
  }
  return `Not started: ${message}. ${tail}`;
}

const CLI_NAMES: Record<string, string> = { claude: "Claude Code", codex: "Codex", muse: "Rere Doru" };

export function streamErrorText(code: string, message = "", harness = "claude"): string {
  if (code === "oversizeRecord") return "Skipped one output record from Claude that was too large to show.";
  if (code === "olderHistoryTimedOut") return "Earlier messages did not load. Try “Load earlier lines” again.";
  const why = message.trim().replace(/\.$/, "");
  // The engine could not run the agent's CLI where it lives (a path the
  // host's set-up did not find, a program that is not there): its words.
  if (code === "spawnFailed") {
    const cli = CLI_NAMES[harness] ?? "the agent's CLI";
    return why ? `Couldn't start ${cli} for this agent — ${why}.` : `Couldn't start ${cli} for this agent.`;
  }
  if (code === "agentOwnedElsewhere")
    return `This thread is ${why.startsWith("held by ") ? why : "open in another Quorrin install"}, so it wasn't started here. Close it there, or quit that app, then try again.`;
  return `Stream error (${code}).`;
}

export const TURN_REPLAYED = "The turn ended while this pane was not connected; the transcript was replayed.";
export const SIGNED_IN = "Signed in. Send your message again to continue.";
export const CHILD_BUSY = "Not delivered — Claude is not reading its input right now. Try again in a moment.";
export const CLAUDE_NOT_LOGGED_IN = "Claude is not logged in for this agent, so the turn could not run.";
export const MUSE_NOT_SIGNED_IN = `${harnessName("muse")} is not signed in, so the turn could not run.`;

// A Codex permission pick that Codex refused, in the modes' own words.
// Claude Code's refusal of bypass to a process running as root.
export const isRootBypassRefusal = (t: string) => /--dangerously-skip-permissions cannot be used with root\/sudo privileges/.test(t);
export const ROOT_BYPASS_REFUSED_TEXT =
  "Couldn't switch Claude to Bypass permissions: Claude Code refuses it when it runs as root. This thread is back in its previous mode.";

export function codexPostureRefusedText(to: string, from: string): string {
  return `Couldn't switch Codex to ${to}. This thread stays in ${from}.`;
}
export const MUSE_MIRRORED = `${harnessName("muse")} can't stream this session live, so its messages are read from the session's journal as they are written.`;

export function rehomeLostText(n: number): string {
  return n === 1
    ? "One attachment could not be moved with this thread, so it was removed. Attach it again if you still need it."
    : `${n} attachments could not be moved with this thread, so they were removed. Attach them again if you still need them.`;
}

export function claudeResultText(subtype: string | null): string {
  if (subtype === "error_during_execution") return "The turn ended unexpectedly.";
  if (subtype === null || subtype === "success") return "The turn failed.";
  return `The turn failed (${subtype}).`;
}
