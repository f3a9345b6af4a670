// The add-host wizard's rules apart from React: steps, the texts of probe
// and setup results, harness lines, history texts and the guards that drop
// late answers and probe a connection once.
import { harnessName } from "../../chat/harness";

export type WizardStep = "register" | "connecting" | "probing" | "results" | "provisioning" | "setup" | "login" | "done";

export type HostRecord = {
  id: string;
  alias: string;
  label?: string;
  provisioned?: boolean;
  claudeAuthed?: boolean;
  remoteClaudePath?: string | null;
  remoteMusePath?: string | null;
  remoteCodexPath?: string | null;
  museAuthed?: boolean;
  codexAuthed?: boolean;
};

export type Probe = {
  reachable: boolean;
  os?: string | null;
  arch?: string | null;
  home?: string | null;
  gitPath?: string | null;
  nodePath?: string | null;
  tmuxPath?: string | null;
  tmuxVersion?: string | null;
  tmuxBelowFloor?: boolean;
  claudePath?: string | null;
  moshPath?: string | null;
  githubReachable?: boolean;
  historyRetention?: string | null;
  historyDaemon?: string | null;
};

export type SetupResult = {
  provisioned: boolean;
  tmuxVersion?: string | null;
  deployPublicKey?: string | null;
  historyRetention?: string | null;
  claudePath?: string | null;
  musePath?: string | null;
  codexPath?: string | null;
};

export const hostLabel = (h: Pick<HostRecord, "alias" | "label"> | null): string => (h ? h.label || h.alias : "");

export function readHost(v: unknown): HostRecord | null {
  const o = v as HostRecord | null;
  return o && typeof o === "object" && typeof o.id === "string" && typeof o.alias === "string" ? o : null;
}
export function readProbe(v: unknown): Probe | null {
  return v && typeof v === "object" && typeof (v as Probe).reachable === "boolean" ? (v as Probe) : null;
}
export function readSetup(v: unknown): SetupResult | null {
  return v && typeof v === "object" && typeof (v as SetupResult).provisioned === "boolean" ? (v as SetupResult) : null;
}

// Where a registered host resumes.
// A set-up host without Claude Code connects again (its set-up is run
// again from there), never to a sign-in for a CLI that is not there.
export function resumeStep(h: HostRecord): WizardStep {
  if (!h.provisioned || !h.remoteClaudePath) return "connecting";
  return h.claudeAuthed ? "done" : "login";
}

const sshConfig = (windows: boolean) => (windows ? "the SSH config of the app's Linux environment (~/.ssh/config there)" : "your SSH config");

// `reason`: the app's own refusal, said as it is (a typed "user@host:port"
// is no alias: a port is given by an alias of the SSH config).
export function addFailedText(windows: boolean, reason: string | null = null, alias = ""): string {
  if (reason) {
    const port = /:\d+$/.test(alias.trim())
      ? ` To reach a host on another port, give it a Host entry with its HostName, Port and User in ${sshConfig(windows)} and add that alias.`
      : "";
    return `Couldn't add that host: ${reason}.${port}`;
  }
  return "Couldn't add that host. If it's already registered, finish or remove it from a project's +remote menu." + ` Otherwise check the alias is in ${sshConfig(windows)}.`;
}

export type AliasOption = { value: string; label: string; disabled: boolean };
export function aliasOptions(aliases: string[], registered: string[]): AliasOption[] {
  const taken = new Set(registered);
  return aliases.map((a) => (taken.has(a) ? { value: a, label: `${a} (already added)`, disabled: true } : { value: a, label: a, disabled: false }));
}

export type HistoryStage = "beforeSetup" | "afterSetup" | "connected";
export function historyText(retention: string | null | undefined, daemon: string | null | undefined, stage: HistoryStage): { text: string; warn: boolean } {
  if (retention === "unparseable") return { text: "Retention not enforced — settings.json is not valid JSON", warn: true };
  if (daemon === "tooOld") return { text: "Box daemon too old", warn: true };
  if (daemon === "supported" && retention === "enforced") return { text: "Ready", warn: false };
  if (stage === "beforeSetup") return { text: "Checked after setup", warn: false };
  if (stage === "afterSetup") return { text: "Checked when the host connects", warn: false };
  return { text: "Not checked yet", warn: true };
}

export type Mark = "ok" | "warn" | "missing";
export type ProbeRow = { label: string; value: string; mark: Mark };
export const TMUX_FLOOR_WARNING =
  "This tmux is older than the app's supported floor (3.3). Remote agents may hit missing pane-border themes or state-badge glitches. You can still set up this host — consider upgrading tmux on it if you run into trouble.";

export function probeRows(p: Probe): ProbeRow[] {
  const path = (label: string, v: string | null | undefined): ProbeRow => (v ? { label, value: v, mark: "ok" } : { label, value: "Not found", mark: "missing" });
  const osArch = [p.os, p.arch].filter(Boolean).join(" / ");
  const tmux: ProbeRow = p.tmuxPath
    ? { label: "tmux", value: `${p.tmuxPath} (${p.tmuxVersion || "unknown version"})`, mark: p.tmuxBelowFloor ? "warn" : "ok" }
    : { label: "tmux", value: "Not found", mark: "missing" };
  const hist = historyText(p.historyRetention, p.historyDaemon, "beforeSetup");
  return [
    osArch ? { label: "OS / arch", value: osArch, mark: "ok" } : { label: "OS / arch", value: "Not found", mark: "missing" },
    path("Home", p.home),
    path("git", p.gitPath),
    path("node", p.nodePath),
    tmux,
    path("claude", p.claudePath),
    p.moshPath ? { label: "mosh", value: p.moshPath, mark: "ok" } : { label: "mosh", value: "not installed — agents attach over ssh", mark: "warn" },
    { label: "GitHub SSH", value: p.githubReachable ? "reachable" : "unreachable", mark: p.githubReachable ? "ok" : "warn" },
    { label: "Thread history", value: hist.text, mark: hist.warn ? "warn" : "ok" },
  ];
}

export function copyConfigHint(probe: Probe): string {
  return probe.claudePath
    ? "This host already has Claude. Copying overwrites same-named skills and plugins with your local ones (nothing is deleted). Uncheck to keep the host's as they are."
    : "Mirrors your local skills and plugins so remote agents match your setup.";
}

export const PROVISION_LINES = ["Setting up your remote host…", "This only runs once per host…", "Getting everything ready…", "Hang tight, this can take a minute…"];
export const PROVISION_CYCLE_MS = 2600;

// `retry`: the row offers to set the host up again (its "Try again").
export type SetupRow = { label: string; value: string; retry?: boolean };
export function setupRows(r: SetupResult, daemon: string | null | undefined): SetupRow[] {
  const rows: SetupRow[] = [
    r.provisioned ? { label: "Install", value: "Claude, Node & tmux ready" } : { label: "Install", value: "Some tools are still missing.", retry: true },
    { label: "tmux", value: r.tmuxVersion || "unknown version" },
  ];
  if (r.deployPublicKey) rows.push({ label: "Push key", value: "generated on the host" });
  rows.push({ label: "Thread history", value: historyText(r.historyRetention, daemon, "afterSetup").text });
  return rows;
}

export type HarnessLine = { name: string; installed: boolean; authed: boolean | null };
// Claude is installed where the record has its path or the host was set up
// (the set-up installs it).
export function harnessLinesFromRecord(h: HostRecord, claudeSignedIn = false): HarnessLine[] {
  return [
    { name: harnessName("claude"), installed: !!h.remoteClaudePath || h.provisioned === true, authed: claudeSignedIn || h.claudeAuthed === true ? true : h.claudeAuthed === false ? false : null },
    { name: harnessName("muse"), installed: !!h.remoteMusePath, authed: h.museAuthed === true ? true : null },
    { name: harnessName("codex"), installed: !!h.remoteCodexPath, authed: h.codexAuthed === true ? true : null },
  ];
}
export function harnessLinesFromSetup(r: SetupResult, claudeAuthed: boolean | null, withCodex = true): HarnessLine[] {
  const lines: HarnessLine[] = [
    { name: harnessName("claude"), installed: !!r.claudePath, authed: claudeAuthed },
    { name: harnessName("muse"), installed: !!r.musePath, authed: null },
  ];
  if (withCodex) lines.push({ name: harnessName("codex"), installed: !!r.codexPath, authed: null });
  return lines;
}
export function harnessLineText(l: HarnessLine): string {
  const base = `${l.name}: ${l.installed ? "installed" : "not installed"}`;
  return l.installed && l.authed !== null ? `${base}, ${l.authed ? "signed in" : "not signed in"}` : base;
}
export const harnessListName = (label: string | null) => (label ? `Agent CLIs on ${label}` : "Agent CLIs on this host");

// Every answer carries the generation it was asked in; closing the dialog
// starts a new one, so answers for a closed dialog are dropped.
export class Generation {
  private n = 0;
  get current(): number {
    return this.n;
  }
  advance(): number {
    return ++this.n;
  }
  live(g: number): boolean {
    return g === this.n;
  }
}

// The connection's end probes the host once, however often it ends.
export class ProbeOnce {
  private fired = false;
  fire(): boolean {
    if (this.fired) return false;
    this.fired = true;
    return true;
  }
  reset(): void {
    this.fired = false;
  }
}

// `system` names whose SSH setup is copied: "Windows " on Windows; on
// Linux, where the user's own home stands for the Windows profile, nothing.
export function importFailureText(code: string, fallback: string, system = "Windows "): string {
  if (code.startsWith("sshConfigUnreadable")) return `Couldn't read your ${system}SSH files (permission denied). Nothing was copied.`;
  if (code.startsWith("sshImportTooLarge")) return "An SSH file in the app's Linux environment is too large to merge. Nothing was copied.";
  return fallback;
}
