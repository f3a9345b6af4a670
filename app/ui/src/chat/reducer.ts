// The chat reducer: local actions and the engine's messages (with each
// harness's raw records inside "event") become a new chat state. A batch is
// reduced in one pass that copies the message list once; a record that
// cannot be read is skipped and counted, never thrown, since a throw here
// would blank the pane.
//
// The chat reducer reduces the engine's messages for an agent
// (`gui:event:<id>`) and, inside "event", each harness's raw records (Claude
// Code stream-json, Codex app-server JSON-RPC, Rere Doru serve JSON-RPC) in
// one pass per batch: the pane collects events per animation frame (at the
// latest after 100 ms, at once at 500), except the first text delta of a
// turn's reply (`isTextDelta`), which goes at once with what is waiting, so
// the first words are drawn without waiting for a frame; a batch copies the
// message list once; the rendered Markdown of a text is kept in a cache of
// about a million characters, where a text that grows from one of the last
// four kept (a reply streaming on) takes that one's place; message objects
// are replaced, never changed, so unchanged rows keep their identity. A
// record that cannot be read is skipped and counted (`skippedRecords`), never
// thrown. Its fixtures under `chat/fixtures` are the real Claude Code CLI's
// records, recorded offline against the fake model server by
// `tests/fakes/record_chat_fixtures.mjs`.
//
// The reducer keeps a batch linear: an index of message ids is built once per
// batch and kept by its pushes, a turn's result completes only the messages
// since the last turn's end, and tasks are derived again only after a record
// that starts or answers one. `src/chat/reducer.bench.ts` (`npx vitest bench
// --run src/chat/reducer.bench.ts` in `app/ui`) reduces 100,000 recorded
// records in batches of 500 against `JSON.parse` of the same lines.
import { descriptor, harnessName } from "./harness";
import type { AssistantMsg, Block, ChatState, Msg, PendingRequest, Queued, Quota, QuotaWindow, Task, UserMsg, WorkflowRun } from "./state";
import { initialState } from "./state";
import {
  CHILD_BUSY,
  CLAUDE_NOT_LOGGED_IN,
  MUSE_MIRRORED,
  MUSE_NOT_SIGNED_IN,
  SIGNED_IN,
  TURN_REPLAYED,
  capacityText,
  claudeResultText,
  codexPostureRefusedText,
  isRootBypassRefusal,
  ROOT_BYPASS_REFUSED_TEXT,
  rehomeLostText,
  isUsageLimit,
  shortTime,
  stderrNotice,
  streamErrorText,
  usageLimitText,
} from "./texts";

type J = Record<string, unknown>;
const obj = (v: unknown): J | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as J) : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export type ServerItem = { msg: unknown; at: number };
export type Action =
  | { type: "reset"; harness: string; carry?: Partial<ChatState>; keepQueued?: Queued[] }
  | { type: "localSessionReady" }
  | { type: "localNotice"; text: string; at: number }
  | { type: "localLoginResolved"; at: number }
  | { type: "clearPromptSuggestion" }
  | { type: "localUserTurn"; text: string; attachments: string[]; sendId: string; at: number; kind?: "command" }
  | { type: "localAppTurn"; text: string; at: number }
  | { type: "localQueue"; text: string; attachments: string[]; shown?: boolean; at: number }
  | { type: "localSendQueued"; id: string; sendId: string; at: number }
  | { type: "localDropQueued"; id: string }
  | { type: "localSendNotDelivered"; sendId: string; unknown?: boolean }
  | { type: "localSendAccepted"; sendId: string }
  | { type: "localRetrySend"; sendId: string; at: number }
  | { type: "localAttachPath"; path: string }
  | { type: "localAttachmentsRehomed"; moved: Record<string, string>; dropped: string[]; lost: string[]; at: number }
  | { type: "codexPosturePick"; pick: { from: string; to: string } | null }
  | { type: "codexPostureRestored" }
  | { type: "localDropAttachment"; path: string }
  | { type: "localUploadStarted"; key: string; name: string; previewUrl?: string; at: number }
  | { type: "localUploadSettled"; key: string }
  | { type: "localPreview"; key: string; previewUrl: string }
  | { type: "localInterrupt" }
  | { type: "localAnswer"; requestId: string; at: number }
  | { type: "localRespawned"; resent: boolean; at: number }
  | { type: "localTurnFailed"; code: string; message: string; at: number }
  | { type: "localLoadOlder"; loading: boolean }
  | { type: "localQuota"; quota: Partial<Quota> }
  | { type: "server"; msg: unknown; at: number }
  | { type: "serverBatch"; items: ServerItem[] };

// A working copy: the state's fields, the message list copied once.
type D = ChatState & { idx?: Map<string, number> | null };
function draft(s: ChatState): D {
  return { ...s, messages: s.messages.slice(), idx: null };
}
// Message ids by position, built once per batch and kept up to date by
// pushMsg; any other change to the list drops it.
function pushMsg(d: D, m: Msg) {
  d.messages.push(m);
  d.idx?.set(m.id, d.messages.length - 1);
}
function listChanged(d: D) {
  d.idx = null;
}

const nextId = (d: D, prefix: string) => `${prefix}:${++d.seq}`;
// An assistant message has its stop reason's field from the start: one
// added when the reason comes would take a property store of its own
// beside the message (24 bytes each, for every reply of a long transcript).
function assistantMsg(id: string, blocks: Block[], complete: boolean, at: number): AssistantMsg {
  return { role: "assistant", id, blocks, complete, stopReason: undefined, at };
}
function addNotice(d: D, tone: "info" | "error" | "stopped", text: string, at: number, extra: Partial<Msg> = {}) {
  pushMsg(d, { role: "notice", id: nextId(d, "notice"), tone, text, at, ...extra } as Msg);
}
function indexOfId(d: D, id: string): number {
  if (!d.idx) {
    // Most often the message is the last one (the reply streaming): found
    // without indexing the whole list for a batch of its deltas.
    const n = d.messages.length;
    for (let i = n - 1; i >= 0 && i >= n - 4; i--) if (d.messages[i].id === id) return i;
    d.idx = new Map();
    d.messages.forEach((m, i) => d.idx!.set(m.id, i));
  }
  const i = d.idx.get(id);
  return i !== undefined && d.messages[i]?.id === id ? i : -1;
}
function replaceAt(d: D, i: number, m: Msg) {
  d.messages[i] = m;
}

// Work span -----------------------------------------------------------
function setStatus(d: D, s: ChatState["status"], at: number) {
  if (d.status === "idle" && s !== "idle" && d.spanStartedAt === null) d.spanStartedAt = at;
  if (s === "waiting" && d.blockedSince === null) d.blockedSince = at;
  if (s !== "waiting" && d.blockedSince !== null) {
    d.spanBlockedMs += Math.max(0, at - d.blockedSince);
    d.blockedSince = null;
  }
  d.status = s;
}

function completeAssistants(d: D, all = false) {
  let from = 0;
  // Everything before the last turn's end was completed when it ended.
  if (!all) for (let i = d.messages.length - 1; i >= 0; i--) if (d.messages[i].role === "turnEnd") {
    from = i;
    break;
  }
  for (let i = from; i < d.messages.length; i++) {
    const m = d.messages[i];
    if (m.role === "assistant" && (!m.complete || m.blocks.some((b) => !b.settled))) {
      replaceAt(d, i, { ...m, complete: true, blocks: m.blocks.map((b) => (b.settled ? b : { ...b, settled: true })) });
    }
  }
  d.streamId = null;
  d.streamIndex = {};
}

function settleTasks(d: D, at: number) {
  if (!d.tasks.some((t) => t.status === "running" && t.detachedAt === undefined)) return;
  d.tasks = d.tasks.map((t) => (t.status === "running" && t.detachedAt === undefined ? { ...t, detachedAt: at } : t));
}

type Result = { isError: boolean; subtype: string | null; text: string | null; errorText: string | null; durationMs: number | null; extra?: Partial<ChatState["lastResult"]> };

function turnResult(d: D, r: Result, at: number) {
  completeAssistants(d);
  const blocked = d.spanBlockedMs + (d.blockedSince !== null ? Math.max(0, at - d.blockedSince) : 0);
  d.blockedSince = null;
  const duration = d.spanStartedAt !== null ? at - d.spanStartedAt - blocked : (r.durationMs ?? 0) - blocked;
  d.lastResult = {
    subtype: r.subtype,
    isError: r.isError,
    text: r.text,
    totalCostUsd: null,
    numTurns: null,
    durationMs: r.durationMs,
    stopReason: null,
    contextTokens: null,
    contextWindow: null,
    ...r.extra,
  };
  if (d.model && d.lastResult.contextWindow) d.contextWindows = { ...d.contextWindows, [d.model]: d.lastResult.contextWindow };
  settleTasks(d, at);
  const stopped = d.interruptRequested;
  if (stopped) addNotice(d, "stopped", "Stopped.", at);
  else if (r.isError) {
    const t = r.errorText ?? "The turn failed.";
    if (isUsageLimit(t)) {
      const text = usageLimitText(t);
      const last = d.messages[d.messages.length - 1];
      if (last && last.role === "notice" && last.usageLimit && last.text === text) {
        d.messages.pop();
        listChanged(d);
      }
      addNotice(d, "info", text, at, { usageLimit: true });
    } else addNotice(d, "error", t, at);
  }
  // A turn that follows within the same span replaces the span's end.
  const endIdx = d.spanEndId ? indexOfId(d, d.spanEndId) : -1;
  const end: Msg = { role: "turnEnd", id: nextId(d, "turnEnd"), at, durationMs: Math.max(0, duration), userBlockedMs: blocked, endedAt: at, isError: r.isError };
  if (endIdx >= 0 && endIdx === d.messages.length - 1) d.messages[endIdx] = end;
  else if (ownsMessage(d.messages, d.messages.length)) pushMsg(d, end);
  d.spanEndId = end.id;
  d.spanStartedAt = null;
  d.spanBlockedMs = 0;
  d.status = "idle";
  d.flushArmed = !r.isError && !stopped;
  d.interruptRequested = false;
  d.compacting = false;
}

// Whether a turn's end put at `i` has a message of its own before it: one
// that is not another turn's end. A turn without one draws no summary line.
function ownsMessage(messages: Msg[], i: number): boolean {
  return i > 0 && messages[i - 1].role !== "turnEnd";
}

// Requests ------------------------------------------------------------
function addRequest(d: D, r: PendingRequest, at: number) {
  if (d.answeredRequestIds.includes(r.requestId)) return;
  if (d.pending?.requestId === r.requestId || d.pendingQueue.some((q) => q.requestId === r.requestId)) return;
  if (d.pending) d.pendingQueue = [...d.pendingQueue, r];
  else d.pending = r;
  setStatus(d, "waiting", at);
}
function removeRequest(d: D, requestId: string, at: number) {
  if (d.pending?.requestId === requestId) {
    d.pending = d.pendingQueue[0] ?? null;
    d.pendingQueue = d.pendingQueue.slice(1);
    if (!d.pending && d.status === "waiting") setStatus(d, "busy", at);
  } else d.pendingQueue = d.pendingQueue.filter((q) => q.requestId !== requestId);
}

// Tool results --------------------------------------------------------
function toolResultText(c: unknown): string {
  if (typeof c === "string") return c;
  return arr(c)
    .map((p) => str(obj(p)?.text) ?? "")
    .filter((t) => t !== "")
    .join("\n");
}
function setToolResult(d: D, toolUseId: string, result: { text: string; isError: boolean }, output?: string) {
  for (let i = d.messages.length - 1; i >= 0; i--) {
    const m = d.messages[i];
    if (m.role !== "assistant") continue;
    const bi = m.blocks.findIndex((b) => b.kind === "tool" && b.toolUseId === toolUseId);
    if (bi < 0) continue;
    const blocks = m.blocks.slice();
    const b = blocks[bi] as Extract<Block, { kind: "tool" }>;
    blocks[bi] = { ...b, result, output: output ?? b.output, settled: true };
    replaceAt(d, i, { ...m, blocks });
    return;
  }
}

// Tasks ----------------------------------------------------------------
function deriveTasks(d: D) {
  const known = new Map(d.tasks.map((t) => [t.toolUseId, t]));
  const out: Task[] = [];
  for (const m of d.messages) {
    if (m.role !== "assistant") continue;
    for (const b of m.blocks) {
      if (b.kind !== "tool") continue;
      const inp = obj(b.input) ?? {};
      const sub = b.name === "Task" || b.name === "Agent" || typeof inp.subagent_type === "string";
      const shell = b.name === "Monitor" || ((b.name === "Bash" || b.name === "PowerShell") && inp.run_in_background === true);
      if (!sub && !shell) continue;
      const old = known.get(b.toolUseId);
      let taskId = old?.taskId ?? null;
      if (!taskId && b.result) {
        const t = b.result.text;
        const m1 = /with ID: (\S+)/.exec(t) ?? /Monitor started \(task (\S+?)\)/.exec(t) ?? /agentId: (\S+)/.exec(t);
        if (m1) taskId = m1[1];
      }
      const status = old?.status ?? (sub && b.result ? (b.result.isError ? "failed" : "done") : "running");
      out.push({
        toolUseId: b.toolUseId,
        taskId,
        anchorMessageId: m.id,
        description: str(inp.description) ?? str(inp.command) ?? b.name,
        subagentType: str(inp.subagent_type) ?? undefined,
        taskType: sub ? "subagent" : "shell",
        status: sub && b.result && old?.status === "running" ? (b.result.isError ? "failed" : "done") : status,
        events: old?.events ?? 0,
        model: old?.model,
        detachedAt: old?.detachedAt,
      });
    }
  }
  d.tasks = out;
}

export function mapTaskState(s: string): Task["status"] {
  if (s === "completed") return "done";
  if (s === "failed" || s === "cancelled") return "failed";
  if (s === "stopped" || s === "killed") return "gone";
  if (s === "running" || s === "pending" || s === "queued") return "running";
  return "unknown";
}
function setTaskStatus(d: D, taskId: string, status: Task["status"]) {
  d.tasks = d.tasks.map((t) => (t.taskId === taskId || t.toolUseId === taskId ? { ...t, status } : t));
}

// User turns from the transcript --------------------------------------
function transcriptUserText(t: string): string | null {
  const s = t.trim();
  if (/^\[Request interrupted by user( for tool use)?\]$/.test(s)) return null;
  if (s.startsWith("Your previous response had no visible output")) return null;
  if (s.startsWith("Your response above was cut off mid-stream") || /^Output token limit hit\. Resume directly/.test(s)) return "continue";
  if (s.startsWith("Your response above was stopped by a safety classifier")) return "classifier";
  if (s === "[projects-reply-gate]") return null;
  if (/^Your tool call was malformed/.test(s)) return null;
  return t;
}
function addTranscriptUser(d: D, text: string, at: number, id?: string) {
  // A local command's output (a model change told to the harness) is the
  // harness speaking, not the person: a notice with its text.
  const local = /^\s*<local-command-(stdout|stderr)>([\s\S]*)<\/local-command-\1>\s*$/.exec(text);
  if (local) {
    if (id && indexOfId(d, id) >= 0) return;
    const inner = local[2].trim();
    if (inner !== "") addNotice(d, local[1] === "stderr" ? "error" : "info", inner.replace(/`/g, ""), at);
    return;
  }
  const shown = transcriptUserText(text);
  if (shown === null) return;
  // The harness echoing a turn typed here: the local message stands for it.
  for (let i = d.messages.length - 1; i >= 0 && i >= d.messages.length - 8; i--) {
    const m = d.messages[i];
    if (m.role === "user" && m.local && m.text.trim() === shown.trim()) return;
  }
  if (id && indexOfId(d, id) >= 0) return;
  pushMsg(d, { role: "user", id: id ?? nextId(d, "user"), text: shown, attachments: [], at });
  d.userTurnCount++;
}

// Quota -------------------------------------------------------------------
function mergeWindow(a: QuotaWindow | null, b: QuotaWindow | null): QuotaWindow | null {
  if (!b) return a;
  if (!a) return b;
  return b.at >= a.at ? b : a;
}
function mergeQuota(d: D, q: Partial<Quota>) {
  d.quota = {
    fiveHour: mergeWindow(d.quota.fiveHour, q.fiveHour ?? null),
    sevenDay: mergeWindow(d.quota.sevenDay, q.sevenDay ?? null),
    scoped: q.scoped ?? d.quota.scoped,
  };
}
// The usage service's reading as `gui_quota` answers it: each window's
// percent and reset time, and how old the reading is; null for no reading.
// A window whose percent is null (one the native side could not write as a
// number) is no reading, as a missing one.
export function quotaFromAnswer(v: unknown, nowMs: number): Partial<Quota> | null {
  const o = obj(v);
  if (!o) return null;
  const age = num(o.ageMs);
  const at = nowMs - (age !== null && age > 0 ? age : 0);
  const w = (k: string): QuotaWindow | null => {
    const x = obj(o[k]);
    const p = num(x?.percent);
    return x && p !== null ? { percent: p, resetsAt: seconds(x.resetsAt), at } : null;
  };
  const sc = obj(o.scoped);
  const scopedPct = num(sc?.percent);
  const scopedLabel = str(sc?.label);
  return {
    fiveHour: w("fiveHour"),
    sevenDay: w("sevenDay"),
    ...(sc && scopedPct !== null && scopedLabel ? { scoped: { percent: scopedPct, resetsAt: seconds(sc.resetsAt), at, label: scopedLabel } } : {}),
  };
}
const seconds = (v: unknown): number | null => {
  const n = num(v);
  if (n !== null) return n > 1e12 ? Math.floor(n / 1000) : n;
  const s = str(v);
  if (s) {
    const t = Date.parse(s);
    return Number.isFinite(t) ? Math.floor(t / 1000) : null;
  }
  return null;
};

// Claude Code stream-json --------------------------------------------
function claudeBlock(c: J): Block | null {
  const t = str(c.type);
  if (t === "text") return { kind: "text", text: str(c.text) ?? "", settled: true };
  if (t === "thinking") return { kind: "thinking", text: str(c.thinking) ?? "", settled: true };
  if (t === "tool_use" || t === "server_tool_use" || t === "mcp_tool_use")
    return { kind: "tool", toolUseId: str(c.id) ?? "", name: str(c.name) ?? "tool", input: c.input ?? {}, settled: false };
  return null;
}

function claudeStream(d: D, ev: J, at: number) {
  const t = str(ev.type);
  if (t === "message_start") {
    const m = obj(ev.message) ?? {};
    const id = str(m.id) ?? nextId(d, "assistant");
    if (indexOfId(d, id) < 0) pushMsg(d, assistantMsg(id, [], false, at));
    d.streamId = id;
    d.streamIndex = {};
    if (d.status !== "waiting") setStatus(d, "busy", at);
    return;
  }
  if (!d.streamId) return;
  const i = indexOfId(d, d.streamId);
  if (i < 0) return;
  const m = d.messages[i] as AssistantMsg;
  const index = num(ev.index) ?? 0;
  if (t === "content_block_start") {
    const b = claudeBlock(obj(ev.content_block) ?? {});
    if (!b) return;
    const blocks = [...m.blocks, { ...b, settled: false } as Block];
    d.streamIndex = { ...d.streamIndex, [index]: blocks.length - 1 };
    replaceAt(d, i, { ...m, blocks });
  } else if (t === "content_block_delta") {
    const bi = d.streamIndex[index];
    if (bi === undefined || !m.blocks[bi]) return;
    const delta = obj(ev.delta) ?? {};
    const b = m.blocks[bi];
    let nb: Block = b;
    if (b.kind === "text" && delta.type === "text_delta") nb = { ...b, text: b.text + (str(delta.text) ?? "") };
    else if (b.kind === "thinking" && delta.type === "thinking_delta") nb = { ...b, text: b.text + (str(delta.thinking) ?? "") };
    else if (b.kind === "tool" && delta.type === "input_json_delta") nb = { ...b, inputJson: (b.inputJson ?? "") + (str(delta.partial_json) ?? "") };
    if (nb === b) return;
    const blocks = m.blocks.slice();
    blocks[bi] = nb;
    replaceAt(d, i, { ...m, blocks });
  } else if (t === "content_block_stop") {
    const bi = d.streamIndex[index];
    if (bi === undefined || !m.blocks[bi]) return;
    const b = m.blocks[bi];
    const blocks = m.blocks.slice();
    if (b.kind === "tool") {
      let input = b.input;
      try {
        if (b.inputJson) input = JSON.parse(b.inputJson);
      } catch {
        // the whole message record that follows carries the input
      }
      blocks[bi] = { ...b, input };
    } else blocks[bi] = { ...b, settled: true };
    replaceAt(d, i, { ...m, blocks });
  } else if (t === "message_delta") {
    const delta = obj(ev.delta) ?? {};
    replaceAt(d, i, { ...m, stopReason: str(delta.stop_reason) });
  } else if (t === "message_stop") {
    replaceAt(d, i, { ...m, complete: true });
  }
}

function claudeAssistant(d: D, rec: J, at: number) {
  const m = obj(rec.message) ?? {};
  const content = arr(m.content).map((c) => claudeBlock(obj(c) ?? {})).filter((b): b is Block => b !== null);
  const onlyText = content.length === 1 && content[0].kind === "text" ? content[0].text : null;
  const rename = onlyText ? /^Session renamed to:\s*(.+)$/s.exec(onlyText.trim()) : null;
  if (rename) {
    d.sessionName = rename[1].trim();
    return;
  }
  if (rec.error === "authentication_failed") d.loginRequired = true;
  const id = str(m.id) ?? nextId(d, "assistant");
  let i = indexOfId(d, id);
  if (i < 0) {
    pushMsg(d, assistantMsg(id, [], false, at));
    i = d.messages.length - 1;
  }
  const cur = d.messages[i] as AssistantMsg;
  const blocks = cur.blocks.slice();
  for (const b of content) {
    if (b.kind === "tool") {
      const k = blocks.findIndex((x) => x.kind === "tool" && x.toolUseId === b.toolUseId);
      if (k >= 0) blocks[k] = { ...(blocks[k] as typeof b), input: b.input, name: b.name };
      else blocks.push(b);
      continue;
    }
    // A streamed block of the same kind that this text completes.
    const k = blocks.findIndex((x) => x.kind === b.kind && (x.text === b.text || (!x.settled && b.text.startsWith(x.text))));
    if (k >= 0) blocks[k] = { ...b, settled: true };
    else blocks.push(b);
  }
  const next: AssistantMsg = { ...cur, blocks, stopReason: str(m.stop_reason) ?? cur.stopReason ?? null };
  if (rec.error === "rate_limit") next.usageLimit = onlyText ?? "Usage limit reached.";
  replaceAt(d, i, next);
  if (d.status === "idle") setStatus(d, "busy", at);
}

function claudeUser(d: D, rec: J, at: number) {
  const m = obj(rec.message) ?? {};
  const c = m.content;
  if (typeof c === "string") {
    taskNotification(d, c);
    if (!c.includes("<task-notification>")) addTranscriptUser(d, c, at, str(rec.uuid) ?? undefined);
    return;
  }
  const texts: string[] = [];
  for (const p of arr(c)) {
    const o = obj(p);
    if (!o) continue;
    if (o.type === "tool_result") {
      setToolResult(d, str(o.tool_use_id) ?? "", { text: toolResultText(o.content), isError: o.is_error === true });
    } else if (o.type === "text") texts.push(str(o.text) ?? "");
  }
  if (texts.length) {
    const t = texts.join("\n");
    taskNotification(d, t);
    if (!t.includes("<task-notification>")) addTranscriptUser(d, t, at, str(rec.uuid) ?? undefined);
  }
}

function taskNotification(d: D, t: string) {
  if (!t.includes("<task-notification>")) return;
  const id = /<task-id>([^<]+)<\/task-id>/.exec(t)?.[1];
  const st = /<status>([^<]+)<\/status>/.exec(t)?.[1];
  if (id && st) setTaskStatus(d, id.trim(), mapTaskState(st.trim()));
}

// Whether a record starts a task or answers one, so that tasks are derived
// again only then, not after every record of a long session.
function touchesTasks(d: D, rec: J): boolean {
  for (const c of arr(obj(rec.message)?.content)) {
    const o = obj(c);
    if (!o) continue;
    if (o.type === "tool_use") {
      const inp = obj(o.input) ?? {};
      if (o.name === "Task" || o.name === "Agent" || o.name === "Monitor" || typeof inp.subagent_type === "string" || inp.run_in_background === true) return true;
    } else if (o.type === "tool_result" && d.tasks.some((t) => t.toolUseId === o.tool_use_id)) return true;
  }
  return false;
}

// The engine's auto-continue: armed, the latest usage-limit notice says
// when the thread resumes and the turns it holds are shown; otherwise they
// are released (sent or dropped) and the hold ends.
function autoContinue(d: D, rec: J) {
  if (str(rec.state) !== "armed") {
    d.autoContinue = null;
    return;
  }
  const fire = num(rec.fireAtMs);
  const held = arr(rec.deferred).flatMap((x) => {
    const o = obj(x);
    return o ? [{ messageId: str(o.messageId), text: str(o.text) ?? "" }] : [];
  });
  d.autoContinue = { fireAtMs: fire, held };
  if (fire === null) return;
  const when = shortTime(fire);
  for (let i = d.messages.length - 1; i >= 0; i--) {
    const m = d.messages[i];
    if (m.role !== "notice" || !m.usageLimit) continue;
    const base = m.text.replace(/ · auto-resuming at .*$/, "");
    const text = / · resets .*$/.test(base) ? base.replace(/ · resets .*$/, ` · auto-resuming at ${when}`) : `${base} · auto-resuming at ${when}`;
    if (text !== m.text) replaceAt(d, i, { ...m, text });
    break;
  }
}

function claudeRecord(d: D, rec: J, at: number) {
  const type = str(rec.type);
  const parent = str(rec.parent_tool_use_id);
  if (parent && type !== "control_request" && type !== "result") {
    d.tasks = d.tasks.map((t) => (t.toolUseId === parent ? { ...t, events: t.events + 1 } : t));
    return;
  }
  switch (type) {
    case "system": {
      const sub = str(rec.subtype);
      if (sub === "init") {
        d.sessionId = str(rec.session_id) ?? d.sessionId;
        d.model = str(rec.model) ?? d.model;
        d.permissionMode = str(rec.permissionMode) ?? d.permissionMode;
        const term = new Set(arr(rec.terminal_slash_commands).map(String));
        d.slashCommands = arr(rec.slash_commands).map(String).filter((c) => !term.has(c));
        d.capabilities = arr(rec.capabilities).map(String);
      } else if (sub === "status") {
        d.permissionMode = str(rec.permissionMode) ?? d.permissionMode;
        d.compacting = rec.status === "compacting";
        // A mode change's record carries no status (null): it opens no turn.
        if (d.status === "idle" && str(rec.status)) setStatus(d, "busy", at);
      } else if (sub === "compact_boundary") {
        const meta = obj(rec.compact_metadata) ?? {};
        addNotice(d, "info", "Context compacted.", at, {
          compaction: { pre: num(meta.pre_tokens) ?? undefined, post: num(meta.post_tokens) ?? undefined, durationMs: num(meta.duration_ms) ?? undefined },
        });
        d.compacting = false;
      } else if (sub === "task_notification" || sub === "task_updated") {
        const id = str(rec.task_id);
        const st = str(rec.status);
        if (id && st) setTaskStatus(d, id, mapTaskState(st));
      }
      return;
    }
    case "stream_event":
      claudeStream(d, obj(rec.event) ?? {}, at);
      return;
    case "assistant":
      claudeAssistant(d, rec, at);
      if (touchesTasks(d, rec)) deriveTasks(d);
      return;
    case "user":
      claudeUser(d, rec, at);
      if (touchesTasks(d, rec)) deriveTasks(d);
      return;
    case "control_request": {
      const req = obj(rec.request) ?? {};
      if (req.subtype !== "can_use_tool") return;
      const tool = str(req.tool_name) ?? "tool";
      addRequest(
        d,
        {
          requestId: str(rec.request_id) ?? "",
          toolName: tool,
          displayName: str(req.display_name) ?? tool,
          description: str(req.description) ?? undefined,
          input: req.input ?? {},
          toolUseId: str(req.tool_use_id) ?? undefined,
          permissionSuggestions: arr(req.permission_suggestions),
          decisionReason: str(req.decision_reason) ?? undefined,
        },
        at,
      );
      return;
    }
    case "control_cancel_request":
      removeRequest(d, str(rec.request_id) ?? "", at);
      return;
    case "result": {
      const subtype = str(rec.subtype);
      const isError = rec.is_error === true || (subtype !== null && subtype !== "success");
      const text = str(rec.result);
      let errorText: string | null = null;
      if (isError) {
        if (text && /not logged in/i.test(text)) {
          d.loginRequired = true;
          errorText = CLAUDE_NOT_LOGGED_IN;
        } else if (text && isUsageLimit(text)) errorText = text;
        else errorText = claudeResultText(subtype);
      }
      const usage = obj(rec.usage) ?? {};
      const tokens =
        (num(usage.input_tokens) ?? 0) + (num(usage.cache_read_input_tokens) ?? 0) + (num(usage.cache_creation_input_tokens) ?? 0);
      let window: number | null = null;
      for (const v of Object.values(obj(rec.modelUsage) ?? {})) window = num(obj(v)?.contextWindow) ?? window;
      turnResult(
        d,
        {
          isError,
          subtype,
          text,
          errorText,
          durationMs: num(rec.duration_ms),
          extra: {
            totalCostUsd: num(rec.total_cost_usd),
            numTurns: num(rec.num_turns),
            stopReason: str(rec.stop_reason),
            contextTokens: tokens > 0 ? tokens : null,
            contextWindow: window,
          },
        },
        at,
      );
      return;
    }
    case "prompt_suggestion":
      d.promptSuggestion = str(rec.suggestion) ?? str(rec.text);
      return;
    case "vuvudazid_auto_continue":
      autoContinue(d, rec);
      return;
    case "rate_limit_event": {
      const info = obj(rec.rate_limit_info) ?? {};
      const wins = obj(info.unifiedWindows) ?? info;
      const w = (k: string): QuotaWindow | null => {
        const o = obj(wins[k]);
        const u = num(o?.utilization);
        return o && u !== null ? { percent: u * 100, resetsAt: seconds(o.resetsAt), at } : null;
      };
      mergeQuota(d, { fiveHour: w("five_hour"), sevenDay: w("seven_day") });
      return;
    }
    case "control_response":
    case "keep_alive":
      return;
    default:
      d.skippedRecords++;
  }
}

// Codex app-server -------------------------------------------------------
const CODEX_DECISIONS: Record<string, string> = {
  accept: "Yes, proceed",
  acceptForSession: "Yes, and don't ask again this session",
  acceptWithExecpolicyAmendment: "Yes, and don't ask again for this command",
  decline: "No, continue without it",
  cancel: "No, and stop",
};

function codexItemText(item: J): string {
  return str(item.text) ?? arr(item.content).map((c) => str(obj(c)?.text) ?? "").join("");
}

function codexItem(d: D, item: J, done: boolean, at: number) {
  const type = str(item.type);
  const id = str(item.id) ?? nextId(d, "item");
  if (type === "userMessage") {
    if (done) addTranscriptUser(d, codexItemText(item), at, `item:${id}`);
    return;
  }
  if (type === "agentMessage" || type === "reasoning") {
    const kind = type === "agentMessage" ? "text" : "thinking";
    const text = type === "reasoning" ? arr(item.summary).map(String).join("\n") || codexItemText(item) : codexItemText(item);
    const mid = `item:${id}`;
    const i = indexOfId(d, mid);
    const block: Block = { kind, text, settled: done };
    if (i < 0) pushMsg(d, assistantMsg(mid, [block], done, at));
    else {
      const m = d.messages[i] as AssistantMsg;
      replaceAt(d, i, { ...m, blocks: [done || text !== "" ? block : m.blocks[0] ?? block], complete: done });
    }
    d.items = { ...d.items, [id]: mid };
    return;
  }
  if (type === "commandExecution" || type === "fileChange" || type === "mcpToolCall" || type === "webSearch" || type === "dynamicToolCall") {
    const mid = `item:${id}`;
    const name = type === "commandExecution" ? "Bash" : type === "fileChange" ? "Edit" : type === "webSearch" ? "WebSearch" : str(item.tool) ?? "tool";
    const input =
      type === "commandExecution" ? { command: item.command } : type === "fileChange" ? { changes: item.changes } : type === "webSearch" ? { query: item.query } : item.arguments ?? {};
    const failed = item.status === "failed" || item.status === "declined";
    const output = str(item.aggregatedOutput) ?? undefined;
    const block: Block = {
      kind: "tool",
      toolUseId: id,
      name,
      input,
      result: done ? { text: output ?? str(item.status) ?? "", isError: failed } : undefined,
      output,
      settled: done,
    };
    const i = indexOfId(d, mid);
    if (i < 0) pushMsg(d, assistantMsg(mid, [block], done, at));
    else {
      const m = d.messages[i] as AssistantMsg;
      const old = m.blocks[0];
      replaceAt(d, i, { ...m, blocks: [{ ...block, output: block.output ?? (old?.kind === "tool" ? old.output : undefined) }], complete: done });
    }
    d.items = { ...d.items, [id]: mid };
    return;
  }
  if (type === "contextCompaction" && done) addNotice(d, "info", "Context compacted.", at);
}

function codexDelta(d: D, params: J, field: "text" | "output") {
  const id = str(params.itemId) ?? "";
  const i = indexOfId(d, `item:${id}`);
  const delta = str(params.delta) ?? "";
  if (i < 0) {
    if (field === "text") pushMsg(d, assistantMsg(`item:${id}`, [{ kind: "text", text: delta, settled: false }], false, Date.now()));
    return;
  }
  const m = d.messages[i] as AssistantMsg;
  const b = m.blocks[0];
  if (!b) return;
  let nb: Block = b;
  if (field === "text" && b.kind !== "tool") nb = { ...b, text: b.text + delta };
  else if (field === "output" && b.kind === "tool") nb = { ...b, output: (b.output ?? "") + delta };
  replaceAt(d, i, { ...m, blocks: [nb, ...m.blocks.slice(1)] });
}

function codexRecord(d: D, rec: J, at: number) {
  const method = str(rec.method);
  const params = obj(rec.params) ?? {};
  if (method === null) {
    // An answer to an earlier request: an error undoes a permission pick
    // that no turn has started with yet.
    const pick = d.codexPosturePending;
    if (obj(rec.error) && pick) {
      const label = (v: string) => descriptor("codex").modes.find((m) => m.value === v)?.label ?? v;
      d.codexPosturePending = null;
      d.permissionMode = pick.from;
      d.codexPostureUndone = pick.from;
      addNotice(d, "error", codexPostureRefusedText(label(pick.to), label(pick.from)), at);
      // The refused request was the turn's start: no turn runs.
      if (d.status === "busy" && !d.messages.some((m) => m.role === "assistant" && !m.complete)) setStatus(d, "idle", at);
    }
    return;
  }
  switch (method) {
    case "turn/started":
      // The turn runs with the pick: Codex took it.
      d.codexPosturePending = null;
      if (d.status === "idle") setStatus(d, "busy", at);
      return;
    case "turn/completed": {
      const turn = obj(params.turn) ?? {};
      const status = str(turn.status);
      const err = obj(turn.error);
      const info = str(err?.codexErrorInfo) ?? str(obj(err?.codexErrorInfo) ? Object.keys(obj(err?.codexErrorInfo)!)[0] : null);
      const isError = status === "failed";
      if (isError && info && /unauthorized/i.test(info)) d.loginRequired = true;
      turnResult(d, { isError, subtype: status, text: str(err?.message), errorText: str(err?.message) ?? "The turn failed.", durationMs: null }, at);
      if (status === "interrupted" && !d.messages.some((m, i) => i === d.messages.length - 2 && m.role === "notice" && m.tone === "stopped"))
        d.flushArmed = false;
      return;
    }
    case "item/started":
    case "item/completed":
      codexItem(d, obj(params.item) ?? {}, method === "item/completed", at);
      return;
    case "item/agentMessage/delta":
    case "item/reasoning/textDelta":
    case "item/reasoning/summaryTextDelta":
      codexDelta(d, params, "text");
      return;
    case "item/commandExecution/outputDelta":
      codexDelta(d, params, "output");
      return;
    case "item/commandExecution/requestApproval":
    case "item/fileChange/requestApproval":
    case "item/permissions/requestApproval": {
      const wireId = rec.id;
      const offered = arr(params.availableDecisions ?? params.decisions);
      // Each offered decision is answered back as it came (some carry data).
      const decisions: unknown[] = offered.length ? offered : ["accept", "acceptForSession", "decline", "cancel"];
      const word = (x: unknown) => (typeof x === "string" ? x : Object.keys(obj(x) ?? {})[0] ?? "");
      const cmd = method.startsWith("item/commandExecution");
      const subject = cmd ? (Array.isArray(params.command) ? params.command.join(" ") : str(params.command) ?? "") : str(params.reason) ?? str(params.grantRoot) ?? "";
      addRequest(
        d,
        {
          requestId: `codex:${String(wireId)}`,
          toolName: cmd ? "Bash" : method.startsWith("item/fileChange") ? "Edit" : "Permissions",
          displayName: cmd ? "run a command" : method.startsWith("item/fileChange") ? "change files" : "more permissions",
          description: str(params.reason) ?? undefined,
          input: params,
          toolUseId: str(params.itemId) ?? undefined,
          harnessRequest: {
            approval: {
              approvalId: str(params.itemId) ?? String(wireId),
              wireId,
              subject,
              choices: decisions.filter((x) => word(x) !== "").map((x) => ({ choiceId: word(x), label: CODEX_DECISIONS[word(x)] ?? word(x), decision: x, acceptsFeedback: false })),
            },
          },
        },
        at,
      );
      return;
    }
    case "item/tool/requestUserInput": {
      const qs = arr(params.questions).map((q, n) => {
        const o = obj(q) ?? {};
        return {
          id: str(o.id) ?? String(n),
          header: str(o.header) ?? undefined,
          question: str(o.question) ?? "",
          options: arr(o.options).map((x) => ({ label: str(obj(x)?.label) ?? String(x), description: str(obj(x)?.description) ?? undefined })),
        };
      });
      addRequest(d, { requestId: `codex:${String(rec.id)}`, toolName: "Question", displayName: "Question", input: params, harnessRequest: { userInput: { userInputId: String(rec.id), wireId: rec.id, questions: qs } } }, at);
      return;
    }
    case "mcpServer/elicitation/request": {
      const server = str(params.serverName);
      addNotice(d, "info", `Codex asked for input from ${server ?? "an MCP server"}, which Quorrin can't show yet, so it was declined.`, at);
      return;
    }
    case "serverRequest/resolved":
      removeRequest(d, `codex:${String(params.requestId)}`, at);
      return;
    case "account/rateLimits/updated": {
      const rl = obj(params.rateLimits) ?? params;
      const windows = [obj(rl.primary), obj(rl.secondary)].filter((w): w is J => w !== null);
      const q: Partial<Quota> = {};
      for (const w of windows) {
        const mins = num(w.windowDurationMins);
        const v: QuotaWindow = { percent: num(w.usedPercent) ?? 0, resetsAt: seconds(w.resetsAt), at };
        if (mins === 300) q.fiveHour = v;
        else if (mins === 10080) q.sevenDay = v;
      }
      mergeQuota(d, q);
      return;
    }
    case "thread/tokenUsage/updated": {
      const tu = obj(params.tokenUsage) ?? {};
      d.liveContextTokens = num(obj(tu.last)?.totalTokens) ?? num(obj(tu.total)?.totalTokens) ?? d.liveContextTokens;
      const w = num(tu.modelContextWindow);
      if (w && d.model) d.contextWindows = { ...d.contextWindows, [d.model]: w };
      return;
    }
    case "thread/started":
      d.sessionId = str(obj(params.thread)?.id) ?? d.sessionId;
      return;
    case "turn/plan/updated":
    case "turn/diff/updated":
    case "thread/name/updated":
    case "item/updated":
      return;
    default:
      if (method.startsWith("codex/event/")) return;
      d.skippedRecords++;
  }
}

// Rere Doru serve ---------------------------------------------------------
// A workflow item: the run, its phases and how it ended.
const WORKFLOW_ENDS: Record<string, WorkflowRun["status"]> = {
  completed: "completed",
  succeeded: "completed",
  done: "completed",
  failed: "failed",
  error: "failed",
  cancelled: "ended",
  canceled: "ended",
  interrupted: "ended",
  ended: "ended",
};
function workflowItem(d: D, item: J, done: boolean, at: number) {
  const runId = str(item.workflowRunId) ?? str(item.runId) ?? str(item.id);
  if (!runId) {
    d.skippedRecords++;
    return;
  }
  const prev = d.workflow && d.workflow.runId === runId ? d.workflow : null;
  const word = str(item.status);
  const status: WorkflowRun["status"] = (word !== null ? WORKFLOW_ENDS[word] : undefined) ?? (done ? "completed" : "running");
  const phases = Array.isArray(item.phases)
    ? arr(item.phases).flatMap((p) => {
        const o = obj(p);
        const name = o ? (str(o.name) ?? str(o.title)) : str(p);
        return name ? [{ name, status: (o && str(o.status)) ?? "pending" }] : [];
      })
    : (prev?.phases ?? []);
  d.workflow = {
    runId,
    name: str(item.name) ?? str(item.title) ?? prev?.name ?? "Workflow",
    description: str(item.description) ?? prev?.description ?? null,
    phases,
    status,
    scriptPath: str(item.scriptPath) ?? str(item.path) ?? prev?.scriptPath ?? null,
    startedAt: prev?.startedAt ?? at,
    endedAt: status === "running" ? null : (prev?.endedAt ?? at),
  };
}

function museRecord(d: D, rec: J, at: number) {
  const method = str(rec.method);
  const params = obj(rec.params) ?? {};
  if (method === null) {
    if (obj(rec.error) && !d.pending) addNotice(d, "error", `${harnessName("muse")} refused a request.`, at);
    return;
  }
  switch (method) {
    case "vuvudazid/sessionStarted":
      d.sessionId = str(params.sessionId) ?? d.sessionId;
      return;
    case "vuvudazid/mirrored":
      if (!d.mirrored) addNotice(d, "info", MUSE_MIRRORED, at);
      d.mirrored = true;
      return;
    case "turn/started":
      if (d.status === "idle") setStatus(d, "busy", at);
      return;
    case "turn/completed": {
      const turn = obj(params.turn) ?? params;
      const status = str(params.terminal) ?? str(turn.status) ?? str(params.status);
      const code = str(obj(turn.error)?.code) ?? str(params.reason);
      const isError = status === "failed" || status === "error" || status === "refused";
      let text: string | null = str(obj(turn.error)?.message);
      if (code === "authRequired") {
        d.loginRequired = true;
        text = MUSE_NOT_SIGNED_IN;
      } else if (code === "workflowLaunchError") text = "The workflow could not start.";
      turnResult(d, { isError, subtype: status, text, errorText: text ?? "The turn failed.", durationMs: null }, at);
      return;
    }
    case "item/started":
    case "item/updated":
    case "item/completed": {
      const raw = obj(params.item) ?? {};
      // Muse names an item's kind "kind" and its id "id" or "itemId".
      const item: J = { ...raw, type: raw.kind ?? raw.type, id: raw.id ?? raw.itemId };
      const t = str(item.type);
      const done = method === "item/completed";
      if (t === "workflow") {
        workflowItem(d, item, done, at);
        return;
      }
      if (t === "toolCall") {
        codexItem(d, { ...item, type: "dynamicToolCall", tool: item.name ?? item.tool, arguments: item.arguments ?? item.input, aggregatedOutput: item.output }, done, at);
      } else if (t === "userShell") {
        codexItem(d, { ...item, type: "commandExecution", aggregatedOutput: item.output }, done, at);
      } else codexItem(d, item, done, at);
      return;
    }
    case "item/delta":
      codexDelta(d, params, "text");
      return;
    case "approval/request": {
      const id = str(params.approvalId) ?? String(rec.id);
      const choices = arr(params.choices).map((c) => {
        const o = obj(c) ?? {};
        return { choiceId: str(o.id) ?? str(o.choiceId) ?? "", label: str(o.label) ?? "", decision: o.decision ?? o.id, scope: str(o.scope) ?? undefined, acceptsFeedback: o.acceptsFeedback === true };
      });
      addRequest(
        d,
        {
          requestId: `muse:${id}`,
          toolName: str(params.toolName) ?? "tool",
          displayName: str(params.toolName) ?? "tool",
          description: str(params.description) ?? undefined,
          input: params,
          harnessRequest: { approval: { approvalId: id, wireId: rec.id, choices, subject: str(params.subject) ?? "" } },
        },
        at,
      );
      return;
    }
    case "approval/resolved":
      removeRequest(d, `muse:${str(params.approvalId) ?? ""}`, at);
      return;
    case "userInput/settled":
      removeRequest(d, `muse:${str(params.userInputId) ?? ""}`, at);
      return;
    case "vuvudazid/workflowCancel": {
      const outcome = str(params.outcome) ?? str(params.status);
      if (outcome === "failed" || outcome === "refused" || outcome === "notFound")
        addNotice(d, "error", `The workflow could not be cancelled${str(params.reason) ? ` (${str(params.reason)})` : ""}.`, at);
      return;
    }
    case "session/modelChanged":
      d.model = str(params.model) ?? d.model;
      return;
    case "session/approvalModeChanged":
      d.permissionMode = str(params.mode) ?? d.permissionMode;
      return;
    default:
      return;
  }
}

// Engine messages ----------------------------------------------------------
function server(d: D, msg: unknown, at: number) {
  const m = obj(msg);
  if (!m) {
    d.skippedRecords++;
    return;
  }
  switch (str(m.type)) {
    case "spawned":
      d.childAlive = true;
      d.childGone = false;
      // A fresh Muse no longer runs the old one's workflow.
      if (m.reused !== true && d.harness === "muse" && d.workflow?.status === "running") d.workflow = { ...d.workflow, status: "ended", endedAt: at };
      if (m.reused !== true && d.harness === "codex" && (d.pending || d.pendingQueue.length)) {
        d.pending = null;
        d.pendingQueue = [];
        if (d.status === "waiting") setStatus(d, "busy", at);
      }
      return;
    case "session":
      d.sessionId = str(m.sessionId) ?? d.sessionId;
      return;
    case "models":
      d.modelsByFamily = Object.fromEntries(arr(m.models).map((x) => [str(obj(x)?.family) ?? "", str(obj(x)?.resolved) ?? ""]));
      return;
    case "event": {
      const rec = obj(m.payload);
      if (!rec) {
        d.skippedRecords++;
        return;
      }
      if (d.harness === "codex") codexRecord(d, rec, at);
      else if (d.harness === "muse") museRecord(d, rec, at);
      else claudeRecord(d, rec, at);
      return;
    }
    case "unparsedLine":
      d.unparsedLines++;
      return;
    case "childStderr": {
      if (d.harness === "claude" && isRootBypassRefusal(str(m.text) ?? "")) {
        // The app has put the thread's mode back; its exit reads so.
        d.permissionMode = null;
        d.modeRefusals++;
        // Its exit already drawn as a crash (the lines came after it):
        // that notice says why instead.
        const crashed = `${descriptor(d.harness).label} exited mid-turn.`;
        const isCrash = (x: Msg) => x.role === "notice" && x.text === crashed;
        let k = d.messages.length - 1;
        while (k >= 0 && d.messages[k].role !== "user" && !isCrash(d.messages[k])) k--;
        const last = k >= 0 ? d.messages[k] : null;
        if (!d.childAlive && last && last.role === "notice") {
          d.messages[k] = { ...last, text: ROOT_BYPASS_REFUSED_TEXT };
          listChanged(d);
        } else if (!d.childAlive) {
          addNotice(d, "error", ROOT_BYPASS_REFUSED_TEXT, at);
        } else {
          d.exitWhy = ROOT_BYPASS_REFUSED_TEXT;
        }
        return;
      }
      const n = stderrNotice(str(m.text) ?? "", m.truncated === true);
      if (n.text === "") return;
      const last = d.messages[d.messages.length - 1];
      if (last && last.role === "notice" && last.stderrRepeats !== undefined && last.text === n.text) {
        d.messages[d.messages.length - 1] = { ...last, stderrRepeats: last.stderrRepeats + 1 };
        return;
      }
      addNotice(d, n.tone, n.text, at, { stderrRepeats: 0 });
      return;
    }
    case "procExit": {
      const running = d.status !== "idle";
      d.childAlive = false;
      d.childGone = true;
      settleTasks(d, at);
      const why = d.exitWhy;
      d.exitWhy = null;
      if (running && m.expected !== true) {
        turnResult(d, { isError: true, subtype: "procExit", text: null, errorText: why ?? `${descriptor(d.harness).label} exited mid-turn.`, durationMs: null }, at);
        d.flushArmed = false;
      } else if (running) {
        completeAssistants(d);
        d.status = "idle";
      }
      if (why && !running) addNotice(d, "error", why, at);
      d.pending = null;
      d.pendingQueue = [];
      return;
    }
    case "released":
      d.childAlive = false;
      d.childGone = true;
      completeAssistants(d);
      settleTasks(d, at);
      setStatus(d, "idle", at);
      d.spanStartedAt = null;
      return;
    case "uploaded": {
      const p = str(m.path);
      const key = str(m.uploadId);
      const pend = d.pendingAttachments.find((x) => x.key === key);
      // A receipt for an upload this pane is not waiting for (another
      // pane's, or one already given up on) attaches nothing here.
      if (!pend || !p) return;
      d.pendingAttachments = d.pendingAttachments.filter((x) => x !== pend);
      d.settledUploads = { ...d.settledUploads, [pend.key]: p };
      if (pend.previewUrl) d.previews = { ...d.previews, [p]: pend.previewUrl };
      if (!d.attachments.includes(p)) d.attachments = [...d.attachments, p];
      return;
    }
    case "hydrated":
      hydrate(d, m, at);
      return;
    case "error": {
      const code = str(m.code) ?? "error";
      const message = str(m.message) ?? "";
      d.errors = [...d.errors, code];
      if (code === "capacity" || code === "pressure") {
        d.childAlive = false;
        d.childGone = true;
        d.status = "idle";
        d.spanStartedAt = null;
        addNotice(d, "info", capacityText(code, message), at);
      } else if (code === "childBusy" && str(m.messageId)) {
        const i = d.messages.findIndex((x) => x.role === "user" && x.sendId === m.messageId);
        if (i >= 0) (d.messages.splice(i, 1), listChanged(d));
        addNotice(d, "error", CHILD_BUSY, at);
        if (d.status === "busy" && !d.messages.some((x) => x.role === "assistant" && !x.complete)) setStatus(d, "idle", at);
      } else if (code === "uploadFailed") {
        const key = str(m.uploadId);
        const pend = d.pendingAttachments.find((x) => x.key === key);
        if (pend) {
          d.pendingAttachments = d.pendingAttachments.filter((x) => x !== pend);
          addNotice(d, "error", `Couldn't attach ${pend.name}: ${message || "the upload failed"}`, at);
        }
      } else if (code === "noChild" || code === "lagged") {
        // The pane recovers (respawn or re-hydrate); nothing to show.
      } else {
        // A start the engine refused: no harness comes.
        if (code === "spawnFailed") d.childGone = !d.childAlive;
        addNotice(d, "error", streamErrorText(code, message, d.harness), at);
        d.loadingOlder = false;
      }
      return;
    }
    case "turnStarted": {
      const t = num(m.atMs) ?? at;
      if (d.spanStartedAt === null || t < d.spanStartedAt) d.spanStartedAt = t;
      if (d.status === "idle") d.status = "busy";
      return;
    }
    case "turnIdle": {
      if (m.noChild === true && d.status !== "idle") {
        server(d, { type: "procExit" }, at);
        return;
      }
      completeAssistants(d);
      settleTasks(d, at);
      if (d.status !== "idle") addNotice(d, "info", TURN_REPLAYED, at);
      d.status = "idle";
      d.pending = null;
      d.pendingQueue = [];
      d.spanStartedAt = null;
      d.blockedSince = null;
      return;
    }
    default:
      d.skippedRecords++;
  }
}

// History hydration ---------------------------------------------------------
function recordTime(rec: unknown): number | null {
  const o = obj(rec);
  const t = str(o?.timestamp) ?? str(obj(o?.params)?.createdAt);
  if (!t) return null;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms : null;
}

function hydrate(d: D, m: J, at: number) {
  const records = arr(m.records).map((r) => (typeof r === "string" ? safeParse(r) : r));
  const windowStart = num(m.windowStart);
  const older = d.oldestLoadedByte !== null && windowStart !== null && windowStart < d.oldestLoadedByte && d.hydrated;
  const scratch = draft(initialState(d.harness, { seq: d.seq }));
  let first: number | null = null;
  for (const r of records) {
    const t = recordTime(r) ?? at;
    if (first === null) first = t;
    const before = scratch.messages.length;
    try {
      server(scratch, { type: "event", payload: r }, t);
    } catch {
      scratch.skippedRecords++;
    }
    for (let i = before; i < scratch.messages.length; i++) scratch.messages[i] = { ...scratch.messages[i], at: Math.min(scratch.messages[i].at, t) } as Msg;
  }
  completeAssistants(scratch, true);
  // Replayed history asks nothing of the user.
  d.seq = scratch.seq;
  d.sessionId = str(m.sessionId) ?? scratch.sessionId ?? d.sessionId;
  d.model = d.model ?? scratch.model;
  d.permissionMode = d.permissionMode ?? scratch.permissionMode;
  if (d.slashCommands.length === 0) d.slashCommands = scratch.slashCommands;
  d.lastResult = d.lastResult ?? scratch.lastResult;
  d.skippedRecords += scratch.skippedRecords;
  const hist = scratch.messages;
  const histIds = new Set(hist.map((x) => x.id));
  if (older) {
    d.messages = [...hist.filter((x) => indexOfId(d, x.id) < 0), ...d.messages];
    listChanged(d);
    d.skippedTranscriptLines += num(m.skipped) ?? 0;
    // What lies before this page now.
    d.elidedTranscriptLines = num(m.elided) ?? 0;
  } else {
    const start = first ?? at;
    const front: Msg[] = [];
    const back: Msg[] = [];
    // A turn's end has no line of the transcript's: it stays after the row
    // it followed, where the transcript holds that row.
    const ends = new Map<string, Msg[]>();
    let after: string | null = null;
    for (const x of d.messages) {
      if (histIds.has(x.id)) {
        after = x.id;
        continue;
      }
      // A turn typed here that the transcript recorded too.
      const recorded = x.role === "user" && x.local ? hist.find((h) => h.role === "user" && h.text.trim() === x.text.trim() && Math.abs(h.at - x.at) <= 10_000) : undefined;
      if (recorded) {
        after = recorded.id;
        continue;
      }
      if (x.role === "turnEnd" && after !== null) {
        ends.set(after, [...(ends.get(after) ?? []), x]);
        continue;
      }
      after = null;
      if (x.at < start - 60_000) front.push(x);
      else back.push(x);
    }
    const live = new Map(d.messages.map((x) => [x.id, x]));
    const merged = [...front, ...hist.flatMap((h) => [live.get(h.id) ?? h, ...(ends.get(h.id) ?? [])]), ...back];
    d.messages = merged.filter((x, i) => x.role !== "turnEnd" || ownsMessage(merged, i));
    listChanged(d);
    d.skippedTranscriptLines = num(m.skipped) ?? 0;
    // A window after older pages already in the list says nothing of what
    // lies before them.
    if (d.oldestLoadedByte === null || windowStart === null || windowStart <= d.oldestLoadedByte) d.elidedTranscriptLines = num(m.elided) ?? 0;
  }
  for (const t of scratch.tasks) if (!d.tasks.some((x) => x.toolUseId === t.toolUseId)) d.tasks = [...d.tasks, t];
  if (windowStart !== null) d.oldestLoadedByte = d.oldestLoadedByte === null ? windowStart : Math.min(d.oldestLoadedByte, windowStart);
  d.hydrated = true;
  d.loadingOlder = false;
}

function safeParse(t: string): unknown {
  try {
    return JSON.parse(t);
  } catch {
    return null;
  }
}

// Local actions ------------------------------------------------------------
function local(d: D, a: Action) {
  switch (a.type) {
    case "localSessionReady":
      d.flushArmed = true;
      return;
    case "localNotice":
      addNotice(d, "info", a.text, a.at);
      return;
    case "localLoginResolved":
      d.loginRequired = false;
      addNotice(d, "info", SIGNED_IN, a.at);
      return;
    case "clearPromptSuggestion":
      d.promptSuggestion = null;
      return;
    case "localLoadOlder":
      d.loadingOlder = a.loading;
      return;
    case "localQuota":
      mergeQuota(d, a.quota);
      return;
    case "localUserTurn": {
      const u: UserMsg = { role: "user", id: nextId(d, "local-user"), text: a.text, attachments: a.attachments, at: a.at, sendId: a.sendId, local: true, openedTurn: d.status === "idle" };
      if (a.kind) u.kind = a.kind;
      pushMsg(d, u);
      d.userTurnCount++;
      d.promptSuggestion = null;
      // A command's result leaves the composer's attachments alone.
      if (!a.kind) d.attachments = [];
      if (d.status === "idle") setStatus(d, "busy", a.at);
      d.flushArmed = false;
      return;
    }
    case "localAppTurn": {
      // A turn the app sent for the person (after an engine update): shown
      // as theirs; the composer's own work stays.
      pushMsg(d, { role: "user", id: nextId(d, "app-user"), text: a.text, attachments: [], at: a.at, local: true, openedTurn: d.status === "idle" });
      d.userTurnCount++;
      if (d.status === "idle") setStatus(d, "busy", a.at);
      return;
    }
    case "localQueue": {
      const id = nextId(d, "queued");
      const q: Queued = { id, text: a.text, attachments: a.attachments };
      if (a.shown) {
        const u: UserMsg = { role: "user", id: nextId(d, "local-user"), text: a.text, attachments: a.attachments, at: a.at, local: true };
        pushMsg(d, u);
        q.messageId = u.id;
      }
      d.queued = [...d.queued, q];
      d.attachments = [];
      return;
    }
    case "localSendQueued": {
      const q = d.queued.find((x) => x.id === a.id);
      if (!q) return;
      d.queued = d.queued.filter((x) => x.id !== a.id);
      const i = q.messageId ? indexOfId(d, q.messageId) : -1;
      if (i >= 0) d.messages[i] = { ...(d.messages[i] as UserMsg), sendId: a.sendId };
      else pushMsg(d, { role: "user", id: nextId(d, "local-user"), text: q.text, attachments: q.attachments, at: a.at, sendId: a.sendId, local: true });
      d.userTurnCount++;
      if (d.status === "idle") setStatus(d, "busy", a.at);
      d.flushArmed = false;
      return;
    }
    case "localDropQueued": {
      const q = d.queued.find((x) => x.id === a.id);
      d.queued = d.queued.filter((x) => x.id !== a.id);
      if (q?.messageId) {
        const i = indexOfId(d, q.messageId);
        if (i >= 0) (d.messages.splice(i, 1), listChanged(d));
      }
      return;
    }
    case "localSendNotDelivered":
    case "localSendAccepted":
    case "localRetrySend": {
      const i = d.messages.findIndex((x) => x.role === "user" && x.sendId === a.sendId);
      if (i < 0) return;
      const u = d.messages[i] as UserMsg;
      if (a.type === "localSendAccepted") d.messages[i] = { ...u, notDelivered: false, unknown: false };
      else if (a.type === "localSendNotDelivered") {
        d.messages[i] = { ...u, notDelivered: true, unknown: a.unknown === true };
        if (d.status === "busy" && !d.messages.some((x) => x.role === "assistant" && !x.complete)) setStatus(d, "idle", Date.now());
      } else {
        (d.messages.splice(i, 1), listChanged(d));
        pushMsg(d, { ...u, notDelivered: false, unknown: false, at: a.at });
        setStatus(d, "busy", a.at);
      }
      return;
    }
    case "localAttachPath":
      if (!d.attachments.includes(a.path)) d.attachments = [...d.attachments, a.path];
      return;
    case "localDropAttachment":
      d.attachments = d.attachments.filter((p) => p !== a.path);
      return;
    case "localAttachmentsRehomed": {
      const gone = new Set([...a.dropped, ...a.lost]);
      const next: string[] = [];
      for (const p of d.attachments) {
        if (gone.has(p)) continue;
        const to = a.moved[p] ?? p;
        if (!next.includes(to)) next.push(to);
      }
      d.attachments = next;
      const lost = a.lost.length;
      if (lost > 0) addNotice(d, "info", rehomeLostText(lost), a.at);
      return;
    }
    case "codexPosturePick":
      if (a.pick) {
        d.codexPosturePending = a.pick;
        d.permissionMode = a.pick.to;
      } else {
        if (d.codexPosturePending) d.permissionMode = d.codexPosturePending.from;
        d.codexPosturePending = null;
      }
      return;
    case "codexPostureRestored":
      d.codexPostureUndone = null;
      return;
    case "localUploadStarted":
      if (!d.pendingAttachments.some((x) => x.key === a.key))
        d.pendingAttachments = [...d.pendingAttachments, { key: a.key, name: a.name, previewUrl: a.previewUrl, at: a.at }];
      return;
    case "localUploadSettled":
      d.pendingAttachments = d.pendingAttachments.filter((x) => x.key !== a.key);
      return;
    case "localPreview": {
      const landed = d.settledUploads[a.key];
      if (landed) d.previews = { ...d.previews, [landed]: a.previewUrl };
      else d.pendingAttachments = d.pendingAttachments.map((x) => (x.key === a.key ? { ...x, previewUrl: a.previewUrl } : x));
      return;
    }
    case "localInterrupt":
      if (d.status !== "idle") {
        d.interruptRequested = true;
        d.flushArmed = false;
      }
      return;
    case "localAnswer": {
      if (d.answeredRequestIds.includes(a.requestId)) return;
      d.answeredRequestIds = [...d.answeredRequestIds.slice(-255), a.requestId];
      const wasHarness = !!d.pending?.harnessRequest && d.pending.requestId === a.requestId;
      removeRequest(d, a.requestId, a.at);
      if (!wasHarness && !d.pending && d.status === "waiting") setStatus(d, "busy", a.at);
      return;
    }
    case "localRespawned":
      d.childAlive = true;
      d.childGone = false;
      if (a.resent) setStatus(d, "busy", a.at);
      else {
        d.status = "idle";
        d.spanStartedAt = null;
      }
      return;
    case "localTurnFailed":
      addNotice(d, "error", a.message, a.at);
      d.errors = [...d.errors, a.code];
      completeAssistants(d);
      settleTasks(d, a.at);
      d.status = "idle";
      d.spanStartedAt = null;
      d.blockedSince = null;
      d.spanBlockedMs = 0;
      return;
    default:
      return;
  }
}

function step(d: D, a: Action) {
  try {
    if (a.type === "server") server(d, a.msg, a.at);
    else if (a.type === "serverBatch") for (const it of a.items) step(d, { type: "server", msg: it.msg, at: it.at });
    else local(d, a);
  } catch {
    d.skippedRecords++;
  }
}

// An engine message that carries a piece of reply text as it streams (a
// Claude stream event's text delta, a Codex or Muse message delta).
export function isTextDelta(harness: string, msg: unknown): boolean {
  const m = obj(msg);
  if (!m || m.type !== "event") return false;
  const rec = obj(m.payload);
  if (!rec) return false;
  if (harness === "codex") return rec.method === "item/agentMessage/delta";
  if (harness === "muse") return rec.method === "item/delta";
  if (rec.type !== "stream_event") return false;
  const ev = obj(rec.event);
  return ev?.type === "content_block_delta" && obj(ev.delta)?.type === "text_delta";
}

export function reduce(s: ChatState, a: Action): ChatState {
  if (a.type === "reset") {
    const carry = a.carry ?? {};
    const st = initialState(a.harness, carry);
    if (a.harness === s.harness) st.quota = s.quota;
    if (a.keepQueued) st.queued = a.keepQueued;
    return st;
  }
  const d = draft(s);
  step(d, a);
  delete d.idx;
  return d;
}

// The answer that declines a Codex MCP elicitation, for a live record that
// is one; null for anything else. The pane cannot show the server's form, so
// the request is declined at once (and said so): unanswered, the turn waited.
export function codexElicitationDecline(payload: unknown): unknown {
  const rec = obj(payload);
  if (!rec || str(rec.method) !== "mcpServer/elicitation/request") return null;
  if (rec.id === undefined || rec.id === null) return null;
  return { id: rec.id, result: { action: "decline", content: null, _meta: null } };
}

// The answer payload of a request, as its harness reads it.
export type Answer =
  | { kind: "allow"; updatedPermissions?: unknown[]; updatedInput?: unknown }
  | { kind: "deny"; message: string }
  | { kind: "choice"; decision: unknown; feedback?: string }
  | { kind: "answers"; answers: Record<string, string> };

export function answerPayload(harness: string, r: PendingRequest, a: Answer): unknown {
  if (harness === "claude" || !r.harnessRequest) {
    const response =
      a.kind === "deny"
        ? { behavior: "deny", message: a.message }
        : { behavior: "allow", updatedInput: a.kind === "allow" && a.updatedInput !== undefined ? a.updatedInput : r.input, ...(a.kind === "allow" && a.updatedPermissions ? { updatedPermissions: a.updatedPermissions } : {}) };
    return { type: "control_response", response: { subtype: "success", request_id: r.requestId, response } };
  }
  const h = r.harnessRequest;
  const wireId = "approval" in h ? h.approval.wireId : h.userInput.wireId;
  if (harness === "codex") {
    if ("approval" in h) return { id: wireId, result: { decision: a.kind === "choice" ? a.decision : a.kind === "deny" ? "decline" : "accept" } };
    const answers = a.kind === "answers" ? Object.fromEntries(Object.entries(a.answers).map(([k, v]) => [k, { answers: [v] }])) : {};
    return { id: wireId, result: { answers } };
  }
  const id = `pane-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  if ("approval" in h)
    return { jsonrpc: "2.0", id, method: "approval/respond", params: { approvalId: h.approval.approvalId, decision: a.kind === "choice" ? a.decision : "deny", feedback: a.kind === "choice" ? a.feedback : undefined } };
  return { jsonrpc: "2.0", id, method: "userInput/respond", params: { userInputId: h.userInput.userInputId, answers: a.kind === "answers" ? a.answers : {} } };
}

// What stays of a conversation when its pane closes, to show at once when
// it opens again.
export function carryOf(s: ChatState): Partial<ChatState> {
  return {
    messages: s.messages,
    lastResult: s.lastResult,
    tasks: s.tasks,
    workflow: s.workflow,
    spanStartedAt: s.spanStartedAt,
    spanEndId: s.spanEndId,
    spanBlockedMs: s.spanBlockedMs,
    seq: s.seq,
    sessionId: s.sessionId,
    oldestLoadedByte: s.oldestLoadedByte,
    elidedTranscriptLines: s.elidedTranscriptLines,
    attachments: s.attachments,
    previews: s.previews,
  };
}
