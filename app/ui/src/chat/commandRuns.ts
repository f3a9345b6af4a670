// Command runs' pure rules: which parts of an agent's Markdown are
// runnable command blocks, when a script looks like a template, what the
// run button says, and the result turn sent back to the agent.

export type CommandRunStatus = {
  runId: string;
  anchor: string;
  script: string;
  state: "starting" | "running" | "needsInput" | "finished" | "startFailed" | string;
  exitCode: number | null;
  cancelled: boolean;
  output: string | null;
  durationMs: number | null;
  note: string | null;
  truncated: boolean;
  totalBytes?: number;
};

export type Segment = { kind: "text"; text: string } | { kind: "command"; script: string; shell: string; anchor: string };

const SHELLS: Record<string, string> = { bash: "bash", sh: "bash", shell: "bash", zsh: "zsh" };

// An anchor names one block of one message; the result's send id is built
// from it, so it keeps to 1 to 60 letters, digits, "_" and "-".
export function commandAnchor(messageId: string, block: number, index: number): string {
  const safe = `${messageId}-${block}-${index}`.replace(/[^A-Za-z0-9_-]/g, "_");
  return safe.length > 60 ? safe.slice(safe.length - 60) : safe;
}

// Fenced blocks whose language is a shell are command blocks; the rest of
// the text stays Markdown. An unclosed fence (a message still streaming)
// is left as text.
export function splitCommandBlocks(markdown: string, anchorOf: (index: number) => string): Segment[] {
  const out: Segment[] = [];
  const re = /^( {0,3})(`{3,}|~{3,})[ \t]*([A-Za-z0-9_+-]*)[^\n]*\n([\s\S]*?)^ {0,3}\2[`~]*[ \t]*$/gm;
  let last = 0;
  let n = 0;
  for (let m; (m = re.exec(markdown)); ) {
    const shell = SHELLS[m[3].toLowerCase()];
    if (!shell) continue;
    const script = m[4].replace(/\n$/, "");
    if (script.trim() === "") continue;
    if (m.index > last) out.push({ kind: "text", text: markdown.slice(last, m.index) });
    out.push({ kind: "command", script, shell, anchor: anchorOf(n++) });
    last = m.index + m[0].length;
  }
  if (last < markdown.length) out.push({ kind: "text", text: markdown.slice(last) });
  return out;
}

// Placeholders a person is meant to fill in before running.
export function looksLikeTemplate(script: string): boolean {
  return /(?<!<)<[A-Za-z](?:[A-Za-z0-9 _.-]*[A-Za-z0-9_.-])?>/.test(script) || /\{\{[^}]*\}\}/.test(script) || /\b(YOUR|REPLACE)_[A-Z0-9_]+\b/.test(script);
}

export type RunView = { kind: "idle"; error?: string } | { kind: "starting" } | { kind: "running"; runId: string; needsInput: boolean } | { kind: "finished"; status: CommandRunStatus };

export function runViewOf(s: CommandRunStatus | undefined): RunView {
  if (!s) return { kind: "idle" };
  if (s.state === "starting") return { kind: "starting" };
  if (s.state === "running" || s.state === "needsInput") return { kind: "running", runId: s.runId, needsInput: s.state === "needsInput" };
  if (s.state === "startFailed") return { kind: "idle", error: s.note ?? "The command could not start." };
  return { kind: "finished", status: s };
}

export function runButtonText(v: RunView, armed: boolean): string {
  switch (v.kind) {
    case "starting":
      return "Starting…";
    case "running":
      return "Stop";
    case "finished": {
      const s = v.status;
      if (s.cancelled) return "Stopped — run again";
      if (s.exitCode === 0) return "Succeeded — run again";
      return s.exitCode === null ? "Failed — run again" : `Failed (exit ${s.exitCode}) — run again`;
    }
    default:
      return armed ? "Run anyway?" : "Run command";
  }
}

// How long a pane leaves a run started in another pane to that pane before
// claiming its result itself (the other may be gone).
export const OTHER_PANE_CLAIM_MS = 2000;

// The acknowledgement of a finished run is retried, doubling from 1 s to
// at most 30 s.
export function ackBackoffMs(attempt: number): number {
  return Math.min(30_000, 1000 * 2 ** Math.max(0, attempt));
}

// What the agent is told of a finished run.
export function commandResultText(s: CommandRunStatus): string {
  const fence = (t: string) => {
    const ticks = "`".repeat(Math.max(3, ...Array.from(t.matchAll(/`+/g), (m) => m[0].length + 1)));
    return `${ticks}\n${t}\n${ticks}`;
  };
  const how = s.cancelled ? "It was stopped." : s.exitCode === null ? "It ended without an exit status." : `It exited with status ${s.exitCode}.`;
  const lines = [`I ran this command:`, fence(s.script), how];
  if (s.note) lines.push(s.note);
  const out = s.output ?? "";
  lines.push(out === "" ? "It printed nothing." : `Its output${s.truncated ? " (cut short)" : ""}:\n${fence(out)}`);
  return lines.join("\n");
}
