// The harness settings sheet's rules, apart from React: one catalog per
// harness kind (which rows exist, how stored values read, how a change is
// previewed and written), the merge with Claude Code's own schema, search,
// keyboard highlight and the debounced apply.
//
// Each is a pure module with its Vitest table beside a React view loaded as
// its own chunk: `chat/configCatalog.ts` (the three harness catalogs, the
// merge with Claude Code's schema, value resolution, search, the highlight,
// the Rere Doru write and refusal texts, what follows a Claude Code apply,
// `PendingApply`: changes applied together 700 ms after the last one, at once
// on "Apply now" or closing) under `chat/ConfigSheet.tsx`, which "/config"
// opens; `browser/tabs.ts` (the tab reducer, each agent's dock state kept
// across pane switches), `browser/address.ts` and `browser/links.ts` (the
// address bar and the link detector, which also makes bare links clickable in
// the person's turns and in an agent's rendered Markdown, outside code and
// the links Markdown made itself) under `browser/BrowserDock.tsx`;
// `setup/checklist.ts` (the stored "agents:first-run-this-pc" entry, texts,
// failure reasons, the engine step's polls and the reconciliation) under
// `setup/ThisPcChecklist.tsx`, shown as the Agents app's gate on Windows
// (`setup/gate.tsx`, by the page's user agent) or where the app says its This
// PC engine runs in a distribution of its own, and as a panel opened by
// "agents:open-this-pc-setup"; `agents/hostWizard/rules.ts` (probe and
// setup rows, history texts, harness lines, the generation that drops late
// answers, the probe-once guard, a failed connection's text) under
// `agents/hostWizard/AddHostWizard.tsx`, opened by "agents:open-add-host"
// from the Remote hosts page's "Add host" (empty) and from a project's remote
// host picker (resuming a registered host), its connecting step on the terminal module's embedded terminal:
// an end with code 0 probes the host once, any other shows the last line the
// connection printed (ssh's reason), and a refused `host_connect` its
// refusal, with Retry, a new terminal. Every step has a button that closes
// the dialog (Escape too).
import { harnessName } from "./harness";

const RD = harnessName("muse");

export type Source = "session" | "projectLocal" | "project" | "user" | "legacy" | "default";
export type RowType = { kind: "bool" } | { kind: "choice"; options: string[] } | { kind: "text"; placeholder?: string };

export type RowDef = {
  key: string;
  label: string;
  group: string;
  type: RowType;
  fallback: string;
  description?: string;
  live?: boolean;
  terminalOnly?: boolean;
  consentGated?: boolean;
  fromDisk?: Record<string, string>;
};
export type Row = RowDef & { value: string; source: Source };

export type CatalogKind = "claude" | "codex" | "muse";
export type Catalog = {
  kind: CatalogKind;
  heading: string;
  accessibleName: string;
  groups: string[];
  sourceLabels: Record<Source, string>;
  showSources: boolean;
  previewPrefix: string;
  rows: RowDef[];
};

const B: RowType = { kind: "bool" };
const C = (...options: string[]): RowType => ({ kind: "choice", options });
type Flags = Partial<Pick<RowDef, "live" | "terminalOnly" | "consentGated" | "fromDisk">>;
const r = (key: string, label: string, group: string, type: RowType, fallback: string, description?: string, flags: Flags = {}): RowDef => ({
  key,
  label,
  group,
  type,
  fallback,
  ...(description ? { description } : {}),
  ...flags,
});
const T: Flags = { terminalOnly: true };

const CLAUDE_SOURCES: Record<Source, string> = {
  session: "this session",
  projectLocal: ".claude/settings.local.json",
  project: ".claude/settings.json",
  user: "settings.json",
  legacy: "~/.claude.json",
  default: "default",
};

export const CLAUDE_CATALOG: Catalog = {
  kind: "claude",
  heading: "Settings",
  accessibleName: "Claude settings",
  groups: ["Session", "Model", "Interface", "Notifications", "Workflows", "Files & editor", "Terminal", "Advanced"],
  sourceLabels: CLAUDE_SOURCES,
  showSources: false,
  previewPrefix: "/config ",
  rows: [
    r("autoCompact", "Auto-compact", "Session", B, "true", "Summarize and keep going when the context window fills."),
    r("checkpoints", "Rewind code (checkpoints)", "Session", B, "true", "Snapshot edits so a turn can be undone."),
    r("recap", "Session recap", "Session", B, "true", "Summarize where you left off when a session resumes."),
    r("thinking", "Thinking mode", "Session", B, "true", "Let Claude reason before it answers."),
    r("promptSuggestionEnabled", "Prompt suggestions", "Session", B, "true", "Propose a next message on an empty composer."),
    r("useAutoModeDuringPlan", "Use auto mode during plan", "Session", B, "true"),
    r("model", "Model", "Model", C("default", "sonnet", "opus", "haiku", "fable", "best", "sonnet[1m]", "opus[1m]", "fable[1m]", "opusplan"), "default", "Which Claude answers. The composer's picker sets this too.", { live: true }),
    r("permissionMode", "Default permission mode", "Model", C("default", "plan", "acceptEdits", "auto", "dontAsk"), "default", "How much Claude may do before asking.", { live: true }),
    r("outputStyle", "Output style", "Model", C("default", "Proactive", "Concise", "Explanatory", "Learning"), "default", "How answers are written."),
    r("switchModelsOnFlag", "Switch models when a message is flagged", "Model", C("Switch automatically", "Ask each time"), "Ask each time", undefined, {
      fromDisk: { true: "Switch automatically", false: "Ask each time" },
    }),
    r("verbose", "Verbose output", "Interface", B, "false", "Show full command output instead of a summary."),
    r("turnDuration", "Show turn duration", "Interface", B, "true"),
    r("timeFormat", "Time format", "Interface", C("auto", "12-hour", "24-hour", "24-hour-utc"), "auto"),
    r("autoScroll", "Auto-scroll", "Interface", B, "true", undefined, T),
    r("reduceMotion", "Reduce motion", "Interface", B, "false"),
    r("tips", "Show tips", "Interface", B, "true"),
    r("language", "Language", "Interface", { kind: "text", placeholder: "Default (English)" }, "", "The language Claude replies in. Blank means English."),
    r("agentPushNotifEnabled", "Push when Claude decides", "Notifications", B, "false"),
    r("inputNeededNotifEnabled", "Push when action is required", "Notifications", B, "false"),
    r("notifChannel", "Local notifications", "Notifications", C("auto", "iterm2", "terminal_bell", "iterm2_with_bell", "kitty", "ghostty", "notifications_disabled"), "auto", "Which terminal emulator gets the bell.", T),
    r("workflows", "Dynamic workflows", "Workflows", B, "true"),
    r("workflowSizeGuideline", "Dynamic workflow size", "Workflows", C("unrestricted", "small", "medium", "large"), "medium", "How many agents one workflow may fan out to."),
    r("workflowKeywordTriggerEnabled", "Ultracode keyword trigger", "Workflows", B, "true"),
    r("worktreeBaseRef", "Worktree base ref", "Workflows", C("fresh", "head"), "fresh"),
    r("editor", "Editor mode", "Files & editor", C("normal", "vim"), "normal", "Vim keys in the TUI's composer.", T),
    r("gitignore", "Respect .gitignore in the file picker", "Files & editor", B, "true"),
    r("externalEditorContext", "Show last response in external editor", "Files & editor", B, "false"),
    r("autoConnectIde", "Auto-connect to IDE", "Files & editor", B, "false"),
    r("theme", "Theme", "Terminal", C("auto", "dark", "light", "light-daltonized", "dark-daltonized", "light-ansi", "dark-ansi"), "auto", "Colours for Claude's own TUI. The chat pane has its own.", T),
    r("progressBar", "Terminal progress bar", "Terminal", B, "true", undefined, T),
    r("copyOnSelect", "Copy on select", "Terminal", B, "true", undefined, T),
    r("copyFullResponse", "Skip the /copy picker", "Terminal", B, "false", undefined, T),
    r("defaultToAgentsView", "Open agents view by default", "Terminal", B, "false", undefined, T),
    r("leftArrowOpensAgents", "← opens agents", "Terminal", B, "true", undefined, T),
    r("prStatus", "Show PR status footer", "Terminal", B, "true", undefined, T),
    r("artifacts", "Artifacts", "Advanced", B, "true", "Lets Claude publish pages it makes to its maker's web site.", { consentGated: true }),
    r("chrome", "Claude in Chrome enabled by default", "Advanced", B, "false", undefined, { consentGated: true }),
    r("remoteControl", "Remote Control for all sessions", "Advanced", C("default", "true", "false"), "default"),
  ],
};

export const CODEX_CATALOG: Catalog = {
  kind: "codex",
  heading: "Codex settings",
  accessibleName: "Codex settings",
  groups: ["Advanced"],
  sourceLabels: CLAUDE_SOURCES,
  showSources: false,
  previewPrefix: "Codex config: ",
  rows: [],
};

export const MUSE_CATALOG: Catalog = {
  kind: "muse",
  heading: `${RD} settings`,
  accessibleName: `${RD} settings`,
  groups: ["Model", "Appearance", "Context", "Tools"],
  sourceLabels: { session: "this session", projectLocal: "project", project: "project", user: "user", legacy: "user", default: "default" },
  showSources: true,
  previewPrefix: "settings.json: ",
  rows: [
    r("model", "Model", "Model", C("muse-spark-1.3", "muse-wonder-1.0", "muse-wonder-full-1.0"), "muse-spark-1.3", `The model new ${RD} sessions start on.`),
    r("reasoning_effort", "Reasoning effort", "Model", C("default", "minimal", "low", "medium", "high", "xhigh", "max"), "default", "Thinking depth sent to the model."),
    r("tui.reasoning_summaries", "Reasoning summaries", "Appearance", B, "true", "Live summary line while the model works.", T),
    r("tui.away_recap_enabled", "Away recap", "Appearance", B, "true", "Display a short local recap after you return.", T),
    r("tui.prompt_hint_enabled", "Prompt hint", "Appearance", B, "true", "Show one contextual feature tip in the idle composer.", T),
    r("tui.copy_full_response", "Copy full response", "Appearance", B, "false", "Skip the /copy picker; always copy full text.", T),
    r("tui.verbose_output", "Verbose output", "Appearance", C("edits", "more", "less"), "edits", "Transcript detail, from less to more.", T),
    r("tui.voice_enabled", "Voice input", "Appearance", B, "true", "Enable or disable voice.", T),
    r("tui.voice_shortcut_mode", "Voice mode", "Appearance", C("toggle", "hold_to_talk"), "toggle", "Choose hold or toggle.", T),
    r("tui.editor_mode", "Editor mode", "Appearance", C("normal", "vim"), "normal", "Choose readline or Vim composer keys.", T),
    r("context.foreign_personal_rules", "Personal rules fallback", "Context", B, "true", "Fall back to compatible personal rules. Next session."),
    r("context.foreign_personal_skills", "Personal skills fallback", "Context", B, "true", "Include compatible personal skills."),
    r("run.workflow_trigger_mode", "Workflows", "Tools", C("auto", "explicit", "off"), "auto", "Control model-chosen workflow proposals."),
    r("run.subagent_delegation_mode", "Agent delegation", "Tools", C("auto", "off"), "auto", "Control simple model-chosen helper agents."),
    r("tools.web_search.mode", "Web search", "Tools", C("client", "hosted", "off"), "client", "Applies to new sessions."),
    r("tools.web_fetch.enabled", "Web fetch", "Tools", B, "true", "Fetch and read web pages."),
    r("local_session_messaging.enabled", "Session messaging", "Tools", B, "true", "Unverified peers require approval. Next launch."),
  ],
};

export function catalogFor(kind: string | undefined): Catalog {
  return kind === "codex" ? CODEX_CATALOG : kind === "muse" ? MUSE_CATALOG : CLAUDE_CATALOG;
}

// The pane's feature gates the sheet and the slash commands consult.
const FEATURES: Record<string, CatalogKind[]> = {
  configDialog: ["claude", "codex", "muse"],
  mcpDialog: ["claude", "codex"],
  remoteControl: ["claude"],
};
export function harnessSupports(kind: string, feature: string): boolean {
  return (FEATURES[feature] ?? []).includes(kind as CatalogKind);
}

// Claude Code's own list of settings, as gui_claude_config_schema answers it.
export type SchemaEntry = { key: string; label?: string; options: string[] | null; default?: unknown; storage?: string[] };

export function readSchema(v: unknown): SchemaEntry[] | null {
  if (!Array.isArray(v)) return null;
  const out: SchemaEntry[] = [];
  for (const e of v) {
    if (!e || typeof e !== "object" || typeof (e as { key?: unknown }).key !== "string" || (e as { key: string }).key === "") continue;
    const o = e as Record<string, unknown>;
    const options = Array.isArray(o.options) ? o.options.filter((x): x is string => typeof x === "string") : null;
    out.push({
      key: o.key as string,
      ...(typeof o.label === "string" && o.label !== "" ? { label: o.label } : {}),
      options,
      ...(o.default !== undefined ? { default: o.default } : {}),
      ...(Array.isArray(o.storage) ? { storage: o.storage.filter((x): x is string => typeof x === "string") } : {}),
    });
  }
  return out;
}

function typeFromOptions(options: string[] | null, builtIn?: RowType): RowType {
  if (options === null) return builtIn?.kind === "text" ? builtIn : { kind: "text" };
  if (options.length === 2 && options.includes("true") && options.includes("false")) return B;
  return C(...options);
}
function validFor(type: RowType, v: string): boolean {
  if (type.kind === "bool") return v === "true" || v === "false";
  if (type.kind === "choice") return type.options.includes(v);
  return true;
}

// "fooBarEnabled" → "Foo bar", "tui.voice_mode" → "Tui voice mode".
export function labelFromKey(key: string): string {
  const s = key
    .replace(/Enabled$/, "")
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_.]/g, " ")
    .trim()
    .toLowerCase();
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export function mergeSchema(rows: RowDef[], schema: SchemaEntry[] | null): RowDef[] {
  if (!schema || schema.length === 0) return rows;
  const byKey = new Map(schema.map((s) => [s.key, s]));
  const out: RowDef[] = [];
  for (const row of rows) {
    const s = byKey.get(row.key);
    if (!s) {
      if (row.consentGated) out.push(row);
      continue;
    }
    const type = typeFromOptions(s.options, row.type);
    out.push({ ...row, label: s.label ?? row.label, type, fallback: validFor(type, row.fallback) ? row.fallback : "" });
  }
  const known = new Set(rows.map((x) => x.key));
  for (const s of schema) {
    if (known.has(s.key)) continue;
    known.add(s.key);
    const type = typeFromOptions(s.options);
    out.push({ key: s.key, label: s.label ?? labelFromKey(s.key), group: "Advanced", type, fallback: s.default === undefined || s.default === null ? "" : storedText(s.default) ?? "" });
  }
  return out;
}

// The storage argument of gui_claude_config: each key with a storage list,
// or null when none has one.
export function storageOf(rows: RowDef[], schema: SchemaEntry[] | null): Record<string, string[]> | null {
  const out: Record<string, string[]> = {};
  const keys = new Set(rows.map((x) => x.key));
  for (const s of schema ?? []) if (s.storage && keys.has(s.key)) out[s.key] = s.storage;
  return Object.keys(out).length ? out : null;
}

export function storedText(v: unknown): string | null {
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : null;
  if (typeof v === "string") return v;
  return null;
}

const SOURCES = new Set<Source>(["session", "projectLocal", "project", "user", "legacy", "default"]);
export type Stored = { key: string; value: unknown; source: Source };
export function readStored(v: unknown): Stored[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is Stored => !!e && typeof e === "object" && typeof (e as Stored).key === "string" && SOURCES.has((e as Stored).source),
  );
}

// The value and source of each row: the live session's for live rows, then
// what is stored, then the fallback.
export function resolveRows(rows: RowDef[], stored: Stored[] | null, live: { model?: string | null; permissionMode?: string | null } = {}): Row[] {
  const byKey = new Map((stored ?? []).map((s) => [s.key, s]));
  return rows.map((row) => {
    if (row.live) {
      const v = row.key === "model" ? live.model : row.key === "permissionMode" ? live.permissionMode : null;
      if (typeof v === "string" && v !== "") return { ...row, value: v, source: "session" };
    }
    const s = byKey.get(row.key);
    const text = s ? storedText(s.value) : null;
    if (s && text !== null) return { ...row, value: row.fromDisk?.[text] ?? text, source: s.source };
    return { ...row, value: row.fallback, source: "default" };
  });
}

export type CodexFeature = { name: string; displayName?: string; description?: string; enabled: boolean; stage: string };
export function codexRows(v: unknown): Row[] {
  if (!Array.isArray(v)) return [];
  const out: Row[] = [];
  for (const f of v as Partial<CodexFeature>[]) {
    if (!f || typeof f.name !== "string" || f.name === "" || typeof f.enabled !== "boolean" || (f.stage !== "beta" && f.stage !== "stable")) continue;
    out.push({
      key: f.name,
      label: typeof f.displayName === "string" && f.displayName !== "" ? f.displayName : f.name,
      group: "Advanced",
      type: B,
      fallback: "false",
      ...(typeof f.description === "string" && f.description !== "" ? { description: f.description } : {}),
      value: f.enabled ? "true" : "false",
      source: "user",
    });
  }
  return out;
}

// Search: every word of the query in the row's label, key, group,
// description and options.
export function queryWords(q: string): string[] {
  const t = q.trim().toLowerCase();
  return t === "" ? [] : t.split(/\s+/);
}
export function rowMatches(row: RowDef, words: string[]): boolean {
  if (words.length === 0) return true;
  const hay = [row.label, row.key, row.group, row.description ?? "", ...(row.type.kind === "choice" ? row.type.options : [])].join(" ").toLowerCase();
  return words.every((w) => hay.includes(w));
}

export function preview(catalog: Catalog, pending: ReadonlyMap<string, string>): string {
  return catalog.previewPrefix + [...pending].map(([k, v]) => `${k}=${v}`).join(" ");
}

// The next highlighted index over n visible rows, cyclic.
export function moveHighlight(current: number, n: number, delta: 1 | -1): number {
  if (n <= 0) return -1;
  if (current < 0 || current >= n) return delta > 0 ? 0 : n - 1;
  return (current + delta + n) % n;
}

// Rere Doru's one write: on/off as booleans, a "default" effort as null,
// and a model change sent with its provider.
export function museChanges(rows: RowDef[], pending: ReadonlyMap<string, string>): Record<string, unknown> {
  const types = new Map(rows.map((x) => [x.key, x.type.kind]));
  const out: Record<string, unknown> = {};
  for (const [k, v] of pending) {
    if (types.get(k) === "bool") out[k] = v === "true";
    else if (k === "reasoning_effort" && v === "default") out[k] = null;
    else out[k] = v;
  }
  if (pending.has("model")) out.provider = "meta";
  return out;
}

const MUSE_FILE = `${RD}'s settings.json ($XDG_CONFIG_HOME/muse, else ~/.config/muse)`;
const MUSE_REFUSALS: Record<string, string> = {
  museSettingsCorrupt: `${MUSE_FILE} is not valid JSON, so nothing was changed. Fix or remove the file, then try again.`,
  museSettingsTooLarge: `${MUSE_FILE} is too large to edit here, so nothing was changed.`,
  museSettingsBusy: `${MUSE_FILE} is being changed by another ${RD} window. Nothing was changed; try again in a moment.`,
  museSettingsSchema: `${MUSE_FILE} is for a newer ${RD} version, so nothing was changed.`,
  museSettingsRemote: `This thread runs on a remote host, so its ${RD} settings live there and cannot be changed from here.`,
  museSettingsProfile: `${MUSE_FILE} selects a permission profile ${RD} does not have, so ${RD} can't start a session. Pick a permission mode, or fix the file.`,
  museAutoReviewUnavailable: `${MUSE_FILE} selects Auto-review, which ${RD} can't run on this machine (its automated reviewer is unavailable here). Pick another permission mode.`,
};
export function museRefusalText(code: string): string | null {
  return MUSE_REFUSALS[code.split(":")[0]!.trim()] ?? null;
}
export function museNotice(code: string): string {
  return museRefusalText(code) ?? `Could not save ${RD}'s settings. Nothing was changed.`;
}

// What the pane does after Claude Code's apply answered (or failed, which
// counts as nothing persisted and every key for the harness).
export function claudeAfterApply(
  pending: ReadonlyMap<string, string>,
  answer: { forCli?: unknown; persisted?: unknown } | null,
  busy: boolean,
): { message: string | null; reread: "now" | "whenIdle" } {
  const persisted = answer?.persisted === true;
  const forCli = answer && Array.isArray(answer.forCli) ? new Set(answer.forCli.filter((k): k is string => typeof k === "string")) : new Set(pending.keys());
  const pairs = [...pending].filter(([k]) => forCli.has(k));
  const tell = pairs.length > 0 && (!persisted || !busy);
  return { message: tell ? "/config " + pairs.map(([k, v]) => `${k}=${v}`).join(" ") : null, reread: persisted ? "now" : "whenIdle" };
}

// Pending changes applied together a moment after the last one; a flush
// (Apply now, closing) applies at once. The order is that of the changes.
export class PendingApply {
  private pending = new Map<string, string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly apply: (changes: Map<string, string>) => void,
    private readonly delayMs = 700,
    // Called as plain functions: the page's timers refuse another `this`.
    private readonly timers: { set: (f: () => void, ms: number) => ReturnType<typeof setTimeout>; clear: (t: ReturnType<typeof setTimeout>) => void } = {
      set: (f, ms) => setTimeout(f, ms),
      clear: (t) => clearTimeout(t),
    },
  ) {}
  change(key: string, value: string): void {
    this.pending.delete(key);
    this.pending.set(key, value);
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => this.flush(), this.delayMs);
  }
  get size(): number {
    return this.pending.size;
  }
  snapshot(): Map<string, string> {
    return new Map(this.pending);
  }
  flush(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (this.pending.size === 0) return;
    const batch = this.pending;
    this.pending = new Map();
    this.apply(batch);
  }
  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}
