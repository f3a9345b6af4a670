// The chat state of one agent and its message kinds.

export type ToolResult = { text: string; isError: boolean };
export type Block =
  | { kind: "text"; text: string; settled: boolean }
  | { kind: "thinking"; text: string; settled: boolean }
  | {
      kind: "tool";
      toolUseId: string;
      name: string;
      input: unknown;
      inputJson?: string;
      result?: ToolResult;
      output?: string;
      settled: boolean;
    };

export type UserMsg = {
  role: "user";
  id: string;
  text: string;
  attachments: string[];
  at: number;
  sendId?: string;
  notDelivered?: boolean;
  unknown?: boolean;
  retryGone?: boolean;
  openedTurn?: boolean;
  deferredUntil?: number;
  from?: string;
  local?: boolean;
  kind?: "command";
};
export type AssistantMsg = {
  role: "assistant";
  id: string;
  blocks: Block[];
  complete: boolean;
  stopReason?: string | null;
  at: number;
  usageLimit?: string;
};
export type NoticeMsg = {
  role: "notice";
  id: string;
  tone: "info" | "error" | "stopped";
  text: string;
  usageLimit?: boolean;
  stderrRepeats?: number;
  compaction?: { pre?: number; post?: number; durationMs?: number };
  at: number;
};
export type TurnEndMsg = { role: "turnEnd"; id: string; at: number; durationMs: number; userBlockedMs: number; endedAt: number; isError: boolean };
export type Msg = UserMsg | AssistantMsg | NoticeMsg | TurnEndMsg;

export type Choice = { choiceId: string; label: string; decision: unknown; scope?: string; acceptsFeedback?: boolean };
export type HarnessRequest =
  | { approval: { approvalId: string; wireId: unknown; choices: Choice[]; subject: string; rawArgs?: unknown } }
  | { userInput: { userInputId: string; wireId: unknown; questions: Question[] } };
export type Question = { id: string; header?: string; question: string; options: { label: string; description?: string; recommended?: boolean }[] };

export type PendingRequest = {
  requestId: string;
  toolName: string;
  displayName: string;
  description?: string;
  input: unknown;
  toolUseId?: string;
  permissionSuggestions?: unknown[];
  decisionReason?: string;
  harnessRequest?: HarnessRequest;
};

export type Task = {
  toolUseId: string;
  taskId: string | null;
  anchorMessageId: string;
  description: string;
  subagentType?: string;
  taskType: "subagent" | "shell" | "plan";
  status: "running" | "done" | "failed" | "gone" | "unknown";
  events: number;
  model?: string;
  detachedAt?: number;
};

export type Quota = {
  fiveHour: QuotaWindow | null;
  sevenDay: QuotaWindow | null;
  scoped: (QuotaWindow & { label: string }) | null;
};
// A workflow run of the agent (Rere Doru): its phases as it reports them.
export type WorkflowPhase = { name: string; status: string };
export type WorkflowRun = {
  runId: string;
  name: string;
  description: string | null;
  phases: WorkflowPhase[];
  status: "running" | "completed" | "failed" | "ended";
  scriptPath: string | null;
  startedAt: number;
  endedAt: number | null;
};

export type QuotaWindow = { percent: number; resetsAt: number | null; at: number };

export type LastResult = {
  subtype: string | null;
  isError: boolean;
  text: string | null;
  totalCostUsd: number | null;
  numTurns: number | null;
  durationMs: number | null;
  stopReason: string | null;
  contextTokens: number | null;
  contextWindow: number | null;
};

export type Queued = { id: string; text: string; attachments: string[]; messageId?: string };

export type ChatState = {
  harness: "claude" | "codex" | "muse";
  messages: Msg[];
  pending: PendingRequest | null;
  pendingQueue: PendingRequest[];
  answeredRequestIds: string[];
  sessionId: string | null;
  sessionName: string | null;
  status: "idle" | "busy" | "waiting";
  compacting: boolean;
  spanStartedAt: number | null;
  spanEndId: string | null;
  spanBlockedMs: number;
  blockedSince: number | null;
  model: string | null;
  modelsByFamily: Record<string, string>;
  permissionMode: string | null;
  // A Codex permission pick not yet confirmed by a turn that started with
  // it; an error answer meanwhile undoes it (`codexPostureUndone` then names
  // the mode the record goes back to, until the pane has asked for it).
  codexPosturePending: { from: string; to: string } | null;
  codexPostureUndone: string | null;
  // Why the harness's child is ending, in the app's words, when its last
  // lines said so (Claude Code refusing bypass as root): its exit then reads
  // so rather than as a crash. `modeRefusals` counts such refusals of a
  // permission mode, so the selector goes back to the mode the thread is in.
  exitWhy: string | null;
  modeRefusals: number;
  // Rere Doru's history comes from its journal, not its live events.
  mirrored: boolean;
  slashCommands: string[];
  capabilities: string[];
  promptSuggestion: string | null;
  // The engine holds the thread on a usage limit and resumes it by itself
  // at `fireAtMs`; the user turns it holds until then.
  autoContinue: { fireAtMs: number | null; held: { messageId: string | null; text: string }[] } | null;
  interruptRequested: boolean;
  childAlive: boolean;
  // The harness ended (or its start was refused) since it last ran: it is
  // not running, rather than still starting.
  childGone: boolean;
  flushArmed: boolean;
  hydrated: boolean;
  skippedTranscriptLines: number;
  elidedTranscriptLines: number;
  oldestLoadedByte: number | null;
  loadingOlder: boolean;
  unparsedLines: number;
  // Records the reducer could not read (malformed or of an unknown kind).
  skippedRecords: number;
  tasks: Task[];
  queued: Queued[];
  attachments: string[];
  // Uploads on their way (key = upload id), shown until their receipt.
  pendingAttachments: { key: string; name: string; previewUrl?: string; at?: number }[];
  // Thumbnails of attached files by path, and where each settled upload landed.
  previews: Record<string, string>;
  settledUploads: Record<string, string>;
  loginRequired: boolean;
  lastResult: LastResult | null;
  contextWindows: Record<string, number>;
  liveContextTokens: number | null;
  quota: Quota;
  workflow: WorkflowRun | null;
  errors: string[];
  userTurnCount: number;
  seq: number;
  // Streaming bookkeeping: the assistant message being streamed and the
  // index of each of its blocks; Codex items by id.
  streamId: string | null;
  streamIndex: Record<number, number>;
  items: Record<string, string>;
};

export function initialState(harness: string, carry?: Partial<ChatState>): ChatState {
  const h = harness === "codex" || harness === "muse" ? harness : "claude";
  return {
    harness: h,
    messages: [],
    pending: null,
    pendingQueue: [],
    answeredRequestIds: [],
    sessionId: null,
    sessionName: null,
    status: "idle",
    compacting: false,
    spanStartedAt: null,
    spanEndId: null,
    spanBlockedMs: 0,
    blockedSince: null,
    model: null,
    modelsByFamily: {},
    permissionMode: null,
    codexPosturePending: null,
    codexPostureUndone: null,
    exitWhy: null,
    modeRefusals: 0,
    mirrored: false,
    slashCommands: [],
    capabilities: [],
    promptSuggestion: null,
    autoContinue: null,
    interruptRequested: false,
    childAlive: false,
    childGone: false,
    flushArmed: false,
    hydrated: false,
    skippedTranscriptLines: 0,
    elidedTranscriptLines: 0,
    oldestLoadedByte: null,
    loadingOlder: false,
    unparsedLines: 0,
    skippedRecords: 0,
    tasks: [],
    queued: [],
    attachments: [],
    pendingAttachments: [],
    previews: {},
    settledUploads: {},
    loginRequired: false,
    lastResult: null,
    contextWindows: {},
    liveContextTokens: null,
    quota: { fiveHour: null, sevenDay: null, scoped: null },
    workflow: null,
    errors: [],
    userTurnCount: 0,
    seq: 0,
    streamId: null,
    streamIndex: {},
    items: {},
    ...carry,
  };
}
