// The chat pane of one agent: connects it (subscribe, spawn, settle,
// hydrate), takes in its events in batches per animation frame (a batch
// that changes only the reply being streamed is drawn by that reply's row,
// not by a render of the pane: liveFeed.ts), sends,
// queues, recovers a lost harness and answers its requests. What waits to
// be sent is kept for the same agent's next connect; a peer's
// "gui:peer-idle" retries a take-over refused as busy, or looks again
// whether the peer still holds the thread; a live Codex permission pick
// stays unconfirmed until a turn starts with it, and an error answer before
// that undoes it in the header and the record; a moved thread's composer
// files go to the new clone (rehome.ts).
import { keepContextWindows, readContextWindows } from "./contextWindows";
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { flushSync } from "react-dom";
import { agents, errorText, guiReadAttachment, type ResultOf } from "../client/commands";
import { subscribe } from "../client/listen";
import { log } from "../client/log";
import { refusalText, splitRefusal } from "../client/refusals";
import { OPEN_PANEL_EVENT } from "../setup/gate";
import type { PaneController } from "./paneController";
import type { Agent, Project } from "../client/document";
import { CLAUDE, CODEX, descriptor, harnessName, MUSE, turnContent } from "./harness";
import { HarnessMark } from "./HarnessMark";
import { effortChoices, effortHint, MODEL_HINT, modelChoices, pickerFor, summary, targetChoices, targetHint, THIS_PC, type Choice, type TargetHost } from "./pickers";
import { asLiveRows, type LiveRow } from "./models";
import { asFileList, completeSlash, insertMention, mentionAt, slashMatches } from "./completion";
import { loadMarkdown, MarkdownBlock } from "./markdownLoad";
import { SHOW_BROWSER_DOCK, useFileLinkChecks, useLinkOpener } from "./linkOpen";
import { alwaysAllowLabel, BARE_HINT, failureActions, failureText, type FailurePlace, knownFailureText, placeholder, requestSubject } from "./paneTexts";
import { answerPayload, carryOf, codexElicitationDecline, isTextDelta, quotaFromAnswer, reduce, type Action, type Answer, type ServerItem } from "./reducer";
import { SendTracker, commandSendId, newSendId, type Outcome } from "./sendTracker";
import { initialState, type AssistantMsg, type Block, type ChatState, type Msg, type PendingRequest, type Queued, type WorkflowRun } from "./state";
import { rehomeAttachments } from "./rehome";
import { shortTime } from "./texts";
import { Chips } from "./Chips";
import { quotaDelay } from "./chips";
import { McpSheet, mcpAnswer, type McpWaiters } from "./McpSheet";
import { SignInCard } from "./SignInCard";
import { asLoginExpiry, EXPIRY_POLL_MS, expiryShown, expiryText, readDismissed, writeDismissed, type LoginExpiry } from "./loginExpiry";
import { ShellDock, useShellPrewarm } from "./ShellDock";
import { CommandRunsProvider, MarkdownWithCommands, useCommandRuns } from "./CommandRuns";
import { harnessSupports, museRefusalText } from "./configCatalog";
import { dockDispatch, NEW_BROWSER_TAB, unloadOrphansOnce } from "../browser/dockBus";
import { linkPieces } from "../browser/links";
const BrowserDock = lazy(() => import("../browser/BrowserDock").then((m) => ({ default: m.BrowserDock })));
const ConfigSheet = lazy(() => import("./ConfigSheet").then((m) => ({ default: m.ConfigSheet })));
import { AttachmentTray, imageFiles, useAttachments } from "./attachments";
import { MessageList, useRowGrew, type ListHandle } from "./MessageList";
import { turnOpenerScan } from "./jump";
import { LiveFeed, LiveFeedContext, onlyStreamChanged, useLiveMessage } from "./liveFeed";
import { imageParts } from "./imageParts";
import { useEffortDefaults } from "./effortDefaults";
import { useSessionTitle } from "./sessionTitle";
import { shownModes, useMusePermissionState } from "./musePermission";
import { BackgroundTasks } from "./BackgroundTasks";
import { asLocalCommands, asModStatus, mergeModStatus, modStatusText, type LocalCommand, type ModStatus } from "./modStatus";
import { baseName, isImagePath } from "./drops";
import { displayChord } from "../shell/chords";
import { currentPlatform } from "../shell/platform";

const codexNeverAsks = (mode: string) => mode === "fullAccess" || mode === "autonomous";

export type Phase = { kind: "starting" | "preparing" | "ready" } | { kind: "failed"; code: string };

// Kept across pane unmounts, so a reopened agent shows its conversation at once.
const cache = new Map<string, Partial<ChatState>>();
// What waits to be sent, kept for the same agent's next connect (a Retry,
// a take-over, a move).
const queueCarry = new Map<string, Queued[]>();
// A move under way: where the thread was (its clone folder and machine), so
// the next connect can carry the composer's attachments over.
const moveCarry = new Map<string, { cwd: string; hostId: string | null }>();
let tracker: SendTracker | null = null;
function sendTracker(): SendTracker {
  if (!tracker)
    tracker = new SendTracker({
      listen: (e, fn) => subscribe(e, fn),
      setTimer: (f, ms) => setTimeout(f, ms),
      clearTimer: (h) => clearTimeout(h as number),
    });
  return tracker;
}

export const BATCH_WAIT_MS = 100;
export const BATCH_MAX = 500;
const CLONE_RETRY_MS = 700;
const CLONE_RETRIES = 40;
const HISTORY_WATCHDOG_MS = 45_000;
export const RESYNC_FLOOR_MS = 10_000;

type Props = { controller: PaneController; project: Project; agent: Agent; active: boolean; onReady?: () => void };

// "Retry" connects afresh: the inner pane is mounted again.
export function ChatPane(props: Props) {
  const [n, setN] = useState(0);
  return <ChatPaneInner key={n} {...props} onRetry={() => setN((x) => x + 1)} />;
}

function ChatPaneInner({ controller, project, agent, active, onReady, onRetry }: Props & { onRetry: () => void }) {
  const desc = descriptor(agent.kind);
  const [state, setState] = useState<ChatState>(() => initialState(agent.kind, cache.get(agent.id)));
  const stateRef = useRef(state);
  const [phase, setPhase] = useState<Phase>({ kind: "starting" });
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const gen = useRef(0);
  const recovering = useRef<Promise<void> | null>(null);
  // The last re-read after a lag (performance.now()), and the one that
  // waits for the floor.
  const resyncedAt = useRef<number | null>(null);
  const resyncDue = useRef<ReturnType<typeof setTimeout> | null>(null);
  const recoverFails = useRef(0);
  const hydrateWait = useRef<(() => void) | null>(null);
  // The byte offset an older page was asked before, while it is on its way.
  const olderWait = useRef<number | null>(null);
  // Who waits for that page.
  const olderPending = useRef<{ promise: Promise<boolean>; resolve: (ok: boolean) => void } | null>(null);
  const settleOlder = useCallback((ok: boolean) => {
    const p = olderPending.current;
    olderPending.current = null;
    p?.resolve(ok);
  }, []);
  // The composer's uploads, for a recovery to send again or give up.
  const uploads = useRef<{ resendUnfinished: () => number; abandonUnfinished: () => void } | null>(null);
  const mcpWaiters = useRef<McpWaiters>(new Map());
  const [mcpOpen, setMcpOpen] = useState(false);
  const [configOpen, setConfigOpen] = useState(false);
  const [picker, setPicker] = useState<PickerName>(null);
  const [configDir, setConfigDir] = useState<string | null>(null);
  const [renewing, setRenewing] = useState(false);
  // The history is on its way (the first hydrate of a connect).
  const [loadingHistory, setLoadingHistory] = useState(false);
  // This connect's spawn was answered: the harness is starting, or runs.
  const [spawnAnswered, setSpawnAnswered] = useState(false);
  // Another install (an older engine of this PC) still holds the thread.
  const [held, setHeld] = useState<string | null>(null);
  const heldRef = useRef<string | null>(null);
  heldRef.current = held;
  const [bare, setBare] = useState(false);
  // The browser this agent drives this turn: this window's (`self`), or
  // another window's, by its label.
  const [driver, setDriver] = useState<{ self: true } | { self: false; label: string } | null>(null);
  // The clone folder the last spawn answered.
  const cwdRef = useRef<string | null>(null);
  // A move to another place holds sends until it is stored; the pane then
  // connects there afresh and sends what waits once that session is ready.
  // Nothing waiting goes out meanwhile: this place's harness is being let go.
  const movingRef = useRef(false);
  const [moving, setMoving] = useState(false);
  const moveTo = useCallback(
    async (hostId: string | null) => {
      movingRef.current = true;
      setMoving(true);
      // Only a clone folder this place's spawn answered is carried from.
      if (cwdRef.current) moveCarry.set(agent.id, { cwd: cwdRef.current, hostId: agent.hostId ?? null });
      else moveCarry.delete(agent.id);
      let moved = false;
      try {
        moved = await controller.setTarget(project.id, agent.id, hostId);
      } finally {
        // A moved pane is mounted afresh with its queue; one that stayed
        // lets the queue go here.
        if (!moved) {
          movingRef.current = false;
          setMoving(false);
        }
      }
      if (moved) onRetry();
      else moveCarry.delete(agent.id);
    },
    [controller, project.id, agent.id, agent.hostId, onRetry],
  );

  // Until a turn's reply has shown its first text, the next text delta is
  // drawn at once instead of waiting for the frame's batch.
  const awaitingText = useRef(true);
  const feed = useMemo(() => new LiveFeed(() => stateRef.current), []);
  const dispatch = useCallback(
    (a: Action) => {
      const prev = stateRef.current;
      const next = reduce(prev, a);
      stateRef.current = next;
      if ((next.status === "idle" && prev.status !== "idle") || a.type === "localUserTurn" || a.type === "localSendQueued") awaitingText.current = true;
      cache.set(agent.id, carryOf(next));
      // Only the streaming reply changed: its row draws it, not the pane.
      if (a.type === "serverBatch" && onlyStreamChanged(prev, next)) feed.notify();
      else setState(next);
    },
    [agent.id, feed],
  );

  // Events, one batch per animation frame (at the latest after 100 ms, at
  // once at 500 waiting).
  const batch = useRef<ServerItem[]>([]);
  const frame = useRef<{ raf: number | null; timer: ReturnType<typeof setTimeout> | null }>({ raf: null, timer: null });
  const flushBatch = useCallback(() => {
    const f = frame.current;
    if (f.raf !== null) cancelAnimationFrame(f.raf);
    if (f.timer !== null) clearTimeout(f.timer);
    f.raf = null;
    f.timer = null;
    const items = batch.current;
    if (items.length === 0) return;
    batch.current = [];
    dispatch({ type: "serverBatch", items });
  }, [dispatch]);

  const spawn = useCallback(async () => {
    return agents("gui_spawn", { projectId: project.id, agentId: agent.id });
  }, [project.id, agent.id]);

  const recover = useCallback(async () => {
    if (recovering.current) return recovering.current;
    const g = gen.current;
    const run = (async () => {
      for (;;) {
        const n = recoverFails.current;
        if (n >= 3) {
          log.warn("recover_exhausted", { agent: agent.id });
          dispatch({ type: "localTurnFailed", code: "respawnExhausted", message: `Could not restart ${desc.label} (respawnExhausted).`, at: Date.now() });
          setPhase({ kind: "failed", code: "respawnExhausted" });
          return;
        }
        if (n > 0) {
          const delay = Math.min(1000 * 2 ** (n - 1), 30_000);
          log.info("recover_backoff", { attempt: n + 1, delay_ms: delay });
          await new Promise((r) => setTimeout(r, delay));
        }
        if (g !== gen.current) return;
        try {
          await spawn();
        } catch (e) {
          const code = splitRefusal(errorText(e)).code;
          if (code === "capacity" || code === "pressure") {
            log.info("uploads_abandoned", { reason: "spawnRefused" });
            uploads.current?.abandonUnfinished();
            return;
          }
          // A refusal with words of its own (the harness not installed or
          // not signed in, the folder gone, …) is not cured by trying again:
          // the pane says it at once; the held sends wait for a Retry.
          if (knownFailureText(code, agent.kind, desc.label) !== null) {
            log.warn("recover_refused", { agent: agent.id, code });
            dispatch({ type: "localTurnFailed", code, message: knownFailureText(code, agent.kind, desc.label) ?? `Could not restart ${desc.label}.`, at: Date.now() });
            setPhase({ kind: "failed", code: errorText(e) });
            return;
          }
          recoverFails.current++;
          continue;
        }
        let resent = false;
        const t = sendTracker();
        for (const s of t.unanswered(agent.id)) {
          if (!t.holds(agent.id, s.sendId) || t.wasAccepted(agent.id, s.sendId)) {
            log.info("replay_overtaken", { send: s.sendId });
            continue;
          }
          try {
            await agents("gui_send", { agentId: agent.id, content: s.content, messageId: s.sendId });
            resent = true;
          } catch {
            // the outcome time-out marks it not delivered
          }
        }
        if (g !== gen.current) return;
        uploads.current?.resendUnfinished();
        dispatch({ type: "localRespawned", resent, at: Date.now() });
        return;
      }
    })();
    recovering.current = run;
    try {
      await run;
    } finally {
      recovering.current = null;
    }
  }, [agent.id, agent.kind, desc.label, dispatch, spawn]);

  // Events were lost on the way (the engine dropped some for a link that
  // fell behind and said so with "lagged"): the transcript is read again,
  // and merged with what the pane holds, at most once per 10 s. A lag
  // within that waits for its end, so what was lost after the last read
  // is read too.
  const resync = useCallback(() => {
    const s = stateRef.current;
    if (!s.sessionId && !agent.claudeSessionId && !agent.hostId) return;
    if (resyncDue.current) return;
    const g = gen.current;
    const run = (): void => {
      resyncDue.current = null;
      if (g !== gen.current) return;
      resyncedAt.current = performance.now();
      agents("gui_hydrate", { projectId: project.id, agentId: agent.id }).catch(() => {});
    };
    const wait = resyncedAt.current === null ? 0 : resyncedAt.current + RESYNC_FLOOR_MS - performance.now();
    if (wait <= 0) run();
    else resyncDue.current = setTimeout(run, wait);
  }, [agent.id, agent.claudeSessionId, agent.hostId, project.id]);

  const onEvent = useCallback(
    (msg: unknown) => {
      const m = (msg ?? {}) as { type?: string; code?: string; messageId?: string };
      if (m.type === "error" && m.code === "noChild") {
        flushBatch();
        void recover();
        return;
      }
      if (m.type === "error" && m.code === "lagged") resync();
      if (m.type === "error" && m.code === "childBusy" && m.messageId) {
        // A refusal of a send no longer tracked (answered meanwhile) is
        // stale: the turn it names stays.
        if (!sendTracker().holds(agent.id, m.messageId)) {
          log.info("send_refused_stale", { agent: agent.id, send: m.messageId });
          return;
        }
        sendTracker().forget(agent.id, m.messageId);
        log.info("send_refused", { agent: agent.id, send: m.messageId });
      }
      const uploadId = (msg as { uploadId?: unknown }).uploadId;
      if ((m.type === "uploaded" || (m.type === "error" && m.code === "uploadFailed")) && typeof uploadId === "string" && !stateRef.current.pendingAttachments.some((x) => x.key === uploadId))
        log.info("upload_receipt_unknown", { agent: agent.id, upload: uploadId });
      if (m.type === "hydrated" && olderWait.current !== null && !hydrateWait.current) {
        // The answer to an older page: a page that starts where what is
        // shown already starts (or later) adds nothing.
        const before = olderWait.current;
        olderWait.current = null;
        const ws = (msg as { windowStart?: unknown }).windowStart;
        if (typeof ws !== "number" || ws >= before) {
          log.info("older_page_duplicate_dropped", { agent: agent.id });
          dispatch({ type: "localLoadOlder", loading: false });
          settleOlder(false);
          return;
        }
      }
      if (m.type === "hydrated" && hydrateWait.current) {
        const w = hydrateWait.current;
        hydrateWait.current = null;
        batch.current.push({ msg, at: Date.now() });
        flushBatch();
        w();
        return;
      }
      if (m.type === "event") {
        recoverFails.current = 0;
        const decline = agent.kind === "codex" ? codexElicitationDecline((msg as { payload?: unknown }).payload) : null;
        if (decline !== null)
          agents("gui_control_response", { agentId: agent.id, payload: decline }).catch((e) => console.warn("[vuvudazid] elicitation decline failed", e));
        const a = mcpAnswer((msg as { payload?: unknown }).payload);
        const w = a && mcpWaiters.current.get(a.requestId);
        if (w && a) {
          w(a.response);
          return;
        }
      }
      batch.current.push({ msg, at: Date.now() });
      if (batch.current.length >= BATCH_MAX) return flushBatch();
      if (awaitingText.current && isTextDelta(stateRef.current.harness, msg)) {
        // Drawn in this task, not in the next one the scheduler gets.
        awaitingText.current = false;
        return flushSync(flushBatch);
      }
      const f = frame.current;
      if (f.raf === null) f.raf = requestAnimationFrame(flushBatch);
      if (f.timer === null) f.timer = setTimeout(flushBatch, BATCH_WAIT_MS);
    },
    [agent.id, agent.kind, dispatch, flushBatch, recover, resync, settleOlder],
  );

  // "Load N earlier lines" (or a jump to a message not loaded):
  // the page of the transcript before it. The promise settles once the
  // page is in the list (true), or when there was none to load or it failed
  // (false); a caller while a page is on its way waits for that one.
  const loadOlder = useCallback((): Promise<boolean> => {
    if (olderPending.current) return olderPending.current.promise;
    const s = stateRef.current;
    const before = s.oldestLoadedByte;
    if (phaseRef.current.kind !== "ready" || !s.hydrated || s.loadingOlder || olderWait.current !== null || before === null || before <= 0) return Promise.resolve(false);
    let resolve: (ok: boolean) => void = () => {};
    const promise = new Promise<boolean>((r) => (resolve = r));
    olderPending.current = { promise, resolve };
    olderWait.current = before;
    dispatch({ type: "localLoadOlder", loading: true });
    agents("gui_hydrate", { projectId: project.id, agentId: agent.id, beforeByte: before }).catch((e) => {
      olderWait.current = null;
      dispatch({ type: "localLoadOlder", loading: false });
      log.warn("older_page_failed", { agent: agent.id, error: errorText(e) });
      settleOlder(false);
    });
    return promise;
  }, [agent.id, project.id, dispatch, settleOlder]);
  // The older page is in the list (or its request ended in an error event):
  // told once the pane has drawn the state that holds it.
  useEffect(() => {
    if (!state.loadingOlder && olderPending.current && olderWait.current === null) settleOlder(true);
    else if (!state.loadingOlder && olderPending.current) {
      olderWait.current = null;
      settleOlder(false);
    }
  }, [state.loadingOlder, state.oldestLoadedByte, settleOlder]);

  // A turn's end ends what it drove.
  useEffect(() => {
    if (state.status === "idle") setDriver(null);
  }, [state.status]);
  useEffect(() => keepContextWindows(state.contextWindows), [state.contextWindows]);

  // Connect whenever the pane opens this agent.
  useEffect(() => {
    const g = ++gen.current;
    const t0 = performance.now();
    recoverFails.current = 0;
    cwdRef.current = null;
    olderWait.current = null;
    settleOlder(false);
    const carry = cache.get(agent.id);
    const carriedQueue = queueCarry.get(agent.id);
    queueCarry.delete(agent.id);
    const windows = { ...readContextWindows(), ...(carry?.contextWindows ?? {}) };
    dispatch({ type: "reset", harness: agent.kind, carry: { ...carry, contextWindows: windows }, keepQueued: stateRef.current.queued.length ? stateRef.current.queued : carriedQueue });
    const sub = subscribe(`gui:event:${agent.id}`, onEvent);
    setDriver(null);
    const driving = subscribe(`browser:driver:${agent.id}`, (p) => {
      const o = (p ?? {}) as { label?: unknown; self?: unknown };
      if (g !== gen.current) return;
      setDriver(o.self === true ? { self: true } : { self: false, label: typeof o.label === "string" && o.label.trim() ? o.label.trim() : "another window" });
    });
    // The peer that held the thread went idle: what waits is tried again.
    const peerIdle = subscribe("gui:peer-idle", (p) => {
      const o = (p ?? {}) as { agentId?: unknown };
      if (g === gen.current && o.agentId === agent.id) peerIdleRef.current();
    });
    const appSent = subscribe("gui:app-sent-turn", (p) => {
      const o = (p ?? {}) as { agentId?: unknown; text?: unknown };
      if (g === gen.current && o.agentId === agent.id && typeof o.text === "string") dispatch({ type: "localAppTurn", text: o.text, at: Date.now() });
    });
    let tries = 0;
    const markdown = loadMarkdown();
    const connect = async (): Promise<void> => {
      try {
        await sub.ready;
        await sendTracker().listening();
        await agents("gui_subscribe", { agentId: agent.id });
        const ans: Partial<ResultOf<"gui_spawn">> = (await spawn()) ?? {};
        if (g === gen.current) setSpawnAnswered(true);
        // The history is drawn with the renderer (here by now but for a
        // page's first connect on a slow machine).
        await markdown;
        if (g !== gen.current) return;
        setConfigDir(typeof ans.bareConfigDir === "string" ? ans.bareConfigDir : null);
        if (typeof ans.cwd === "string" && ans.cwd) {
          cwdRef.current = ans.cwd;
          // The thread moved: the composer's files follow it where they can.
          const from = moveCarry.get(agent.id);
          moveCarry.delete(agent.id);
          if (from && (from.cwd !== ans.cwd || from.hostId !== (agent.hostId ?? null))) {
            const r = rehomeAttachments(stateRef.current.attachments, from.cwd, ans.cwd);
            log.info("attachments_rehomed", { agent: agent.id, moved: Object.keys(r.moved).length, dropped: r.dropped.length, lost: r.lost.length });
            dispatch({ type: "localAttachmentsRehomed", ...r, at: Date.now() });
          }
        }
        setBare(ans.bare === true);
        if (ans.heldByPeer === true) {
          const peer = typeof ans.peerTitle === "string" && ans.peerTitle.trim() ? ans.peerTitle.trim() : "the other install";
          log.info("thread_held_by_peer", { agent: agent.id, peer });
          setHeld(peer);
          setPhase({ kind: "ready" });
          onReady?.();
          return;
        }
        setHeld(null);
        if (ans.settling === true) {
          const started = Date.now();
          agents("gui_await_settled", { agentId: agent.id })
            .then(() => log.info("thread_settled", { waitedMs: Date.now() - started }))
            .catch(() => log.warn("thread_settle_wait_failed", { agent: agent.id }));
        }
        if (agent.claudeSessionId || ans.resuming === true || agent.hostId) {
          const got = new Promise<void>((r) => {
            hydrateWait.current = r;
            setTimeout(r, HISTORY_WATCHDOG_MS);
          });
          setLoadingHistory(true);
          try {
            await agents("gui_hydrate", { projectId: project.id, agentId: agent.id });
            await got;
          } finally {
            if (g === gen.current) setLoadingHistory(false);
          }
          if (g !== gen.current) return;
        }
        dispatch({ type: "localSessionReady" });
        setPhase({ kind: "ready" });
        onReady?.();
        log.info("connect_ready", { ms: Math.round(performance.now() - t0), resuming: ans.resuming === true, settling: ans.settling === true });
      } catch (e) {
        if (g !== gen.current) return;
        const code = errorText(e);
        if (splitRefusal(code).code === "cloneNotReady" && tries++ < CLONE_RETRIES) {
          setPhase({ kind: "preparing" });
          setTimeout(() => g === gen.current && void connect(), CLONE_RETRY_MS);
          return;
        }
        setPhase({ kind: "failed", code });
        onReady?.();
      }
    };
    setPhase({ kind: "starting" });
    setSpawnAnswered(false);
    void connect();
    return () => {
      gen.current++;
      flushBatch();
      sub.unlisten();
      if (resyncDue.current) clearTimeout(resyncDue.current);
      resyncDue.current = null;
      resyncedAt.current = null;
      appSent.unlisten();
      driving.unlisten();
      peerIdle.unlisten();
      if (stateRef.current.queued.length) queueCarry.set(agent.id, stateRef.current.queued);
      agents("gui_unsubscribe", { agentId: agent.id }).catch(() => {});
    };
    // The connection follows the agent, not each render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agent.id, agent.kind]);

  // Sending ----------------------------------------------------------------
  const sendNow = useCallback(
    async (text: string, attachments: string[], queuedId?: string, command?: { anchor: string; again: boolean }) => {
      const sendId = command && !command.again ? commandSendId(command.anchor) : newSendId();
      if (queuedId) dispatch({ type: "localSendQueued", id: queuedId, sendId, at: Date.now() });
      else dispatch({ type: "localUserTurn", text, attachments, sendId, at: Date.now(), ...(command ? { kind: "command" as const } : {}) });
      // A plain turn goes out without yielding first: its request is on its
      // way before the page draws the message.
      let content;
      try {
        const images = desc.imageBytes && attachments.length ? await imageParts(attachments, (p) => guiReadAttachment(project.id, agent.id, p), (e, f) => log.warn(e, { agent: agent.id, ...f })) : [];
        content = turnContent(agent.kind, text, attachments, images);
      } catch (e) {
        const code = splitRefusal(errorText(e)).code;
        log.warn("send_delivery_failed", { agent: agent.id, error: code });
        dispatch({ type: "localTurnFailed", code, message: `Could not send (${code}).`, at: Date.now() });
        return code;
      }
      const t = sendTracker();
      if (recovering.current) await recovering.current;
      if (!t.listeningNow) await t.listening();
      t.begin(agent.id, sendId, content, (o: Outcome) => {
        if (o === "accepted") dispatch({ type: "localSendAccepted", sendId });
        else dispatch({ type: "localSendNotDelivered", sendId, unknown: o === "unknown" });
      });
      try {
        await agents("gui_send", { agentId: agent.id, content, messageId: sendId });
      } catch (e) {
        t.forget(agent.id, sendId);
        const code = errorText(e);
        const known = knownFailureText(code, agent.kind, desc.label);
        dispatch({ type: "localTurnFailed", code, message: known ?? `Could not send (${splitRefusal(code).code}).`, at: Date.now() });
        return splitRefusal(code).code;
      }
      return null;
    },
    [agent.id, agent.kind, desc.label, desc.imageBytes, project.id, dispatch],
  );

  const send = useCallback(
    async (text: string): Promise<string | null> => {
      const t = text.trim();
      // Slash commands the pane answers itself.
      if (t === "/mcp" && harnessSupports(agent.kind, "mcpDialog")) {
        setConfigOpen(false);
        setMcpOpen(true);
        return null;
      }
      if (t === "/config" && harnessSupports(agent.kind, "configDialog")) {
        setMcpOpen(false);
        setConfigOpen(true);
        return null;
      }
      const pk = pickerFor(t);
      if (pk) {
        setPicker(pk);
        return null;
      }
      const atts = stateRef.current.attachments;
      if (t === "" && atts.length === 0) return null;
      const p = phaseRef.current.kind;
      if (p === "starting" || p === "preparing" || heldRef.current !== null || movingRef.current) {
        log.info("composer_queued", { agent: agent.id });
        dispatch({ type: "localQueue", text: t, attachments: atts, at: Date.now(), ...(heldRef.current !== null ? { shown: true } : {}) });
        return null;
      }
      return sendNow(t, atts);
    },
    [agent.id, agent.kind, dispatch, sendNow],
  );

  // Queued messages go once the turn has ended and the session is ready,
  // never while the thread moves.
  useEffect(() => {
    if (moving || phase.kind !== "ready" || held !== null || !state.flushArmed || state.status !== "idle" || state.queued.length === 0) return;
    const q = state.queued[0];
    log.info("composer_flushed", { count: 1 });
    void sendNow(q.text, q.attachments, q.id);
  }, [moving, phase.kind, held, state.flushArmed, state.status, state.queued, sendNow]);

  // Taking the thread over from the install that holds it, then connecting.
  const [taking, setTaking] = useState<"idle" | "taking" | { failed: string; busy: boolean }>("idle");
  const takeOver = useCallback(async () => {
    const peer = heldRef.current ?? "the other install";
    setTaking("taking");
    try {
      const r = ((await agents("gui_take_thread", { agentId: agent.id })) ?? {}) as { outcome?: string; reason?: string };
      log.info("thread_take", { agent: agent.id, outcome: String(r.outcome ?? "") });
      if (r.outcome === "taken" || r.outcome === "sharedEngine") {
        setTaking("idle");
        onRetry();
        return;
      }
      setTaking({
        failed: r.outcome === "peerBusy" ? `${peer} is still working in this thread${r.reason ? ` (${r.reason})` : ""}. Try again when it is done.` : `Couldn't reach ${peer} to move this thread.`,
        busy: r.outcome === "peerBusy",
      });
    } catch (e) {
      log.warn("thread_take_failed", { agent: agent.id, error: errorText(e) });
      setTaking({ failed: `Couldn't reach ${peer} to move this thread.`, busy: false });
    }
  }, [agent.id, onRetry]);
  const takingRef = useRef(taking);
  takingRef.current = taking;

  // The peer holding the thread went idle. A take-over it refused as busy
  // is asked again; messages waiting for it make the pane look again
  // whether the peer still holds the thread, and connect here when not.
  const peerIdleRef = useRef<() => void>(() => {});
  peerIdleRef.current = () => {
    if (heldRef.current === null) return;
    const t = takingRef.current;
    if (typeof t === "object" && t.busy) {
      log.info("peer_idle_retry", { agent: agent.id, what: "take" });
      void takeOver();
      return;
    }
    if (stateRef.current.queued.length === 0 || t === "taking") return;
    log.info("peer_idle_retry", { agent: agent.id, what: "spawn" });
    const g = gen.current;
    spawn().then(
      (ans) => {
        if (g === gen.current && ans?.heldByPeer !== true) onRetry();
      },
      (e) => log.warn("peer_idle_retry_failed", { agent: agent.id, error: errorText(e) }),
    );
  };

  // A Codex permission pick that Codex refused: the record goes back too.
  useEffect(() => {
    const back = state.codexPostureUndone;
    if (back === null) return;
    dispatch({ type: "codexPostureRestored" });
    log.warn("codex_posture_undone", { agent: agent.id, mode: back });
    agents("gui_set_permission_mode", { projectId: project.id, agentId: agent.id, mode: back }).then(
      () => void controller.reload(),
      (e) => log.warn("codex_posture_restore_failed", { agent: agent.id, error: errorText(e) }),
    );
  }, [state.codexPostureUndone, agent.id, project.id, controller, dispatch]);

  // The usage chips: asked when the pane opens, then on their schedule.
  useEffect(() => {
    if (agent.kind !== "claude" || agent.hostId || phase.kind !== "ready") return;
    let live = true;
    let asked = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = async () => {
      asked++;
      let have = false;
      try {
        const q = quotaFromAnswer(await agents("gui_quota", { configDir: configDir ?? undefined }), Date.now());
        if (!live) return;
        if (q && (q.fiveHour || q.sevenDay)) {
          have = true;
          dispatch({ type: "localQuota", quota: q });
        }
      } catch (e) {
        log.warn("quota_read_failed", { agent: agent.id, error: errorText(e) });
      }
      if (live) timer = setTimeout(() => void ask(), quotaDelay(asked, have));
    };
    void ask();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [agent.id, agent.kind, agent.hostId, phase.kind, configDir, dispatch]);

  const interrupt = useCallback(() => {
    dispatch({ type: "localInterrupt" });
    const cancelQueued = stateRef.current.capabilities.includes("interrupt_cancel_queued_v1");
    agents("gui_interrupt", { agentId: agent.id, cancelQueued }).catch((e) => console.warn("[vuvudazid] gui_interrupt failed", e));
  }, [agent.id, dispatch]);

  const answer = useCallback(
    (r: PendingRequest, a: Answer) => {
      if (stateRef.current.answeredRequestIds.includes(r.requestId)) return;
      dispatch({ type: "localAnswer", requestId: r.requestId, at: Date.now() });
      agents("gui_control_response", { agentId: agent.id, payload: answerPayload(agent.kind, r, a) }).catch((e) => {
        console.warn("[vuvudazid] gui_control_response failed", e);
        dispatch({ type: "localNotice", text: `Couldn't send the answer: ${errorText(e)}`, at: Date.now() });
      });
    },
    [agent.id, agent.kind, dispatch],
  );

  const retry = onRetry;

  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (stateRef.current.status === "idle" && controller.get().facts.background.get(agent.id)?.running !== true) return;
      const tgt = e.target as HTMLElement | null;
      if (tgt?.closest("[role=dialog]")) return;
      interrupt();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, interrupt, controller, agent.id]);

  // Work the harness still runs after its turn (the engine's "gui:background").
  const backgroundRunning = useSyncExternalStore(
    useCallback((fn: () => void) => controller.subscribe(fn), [controller]),
    () => controller.get().facts.background.get(agent.id)?.running === true,
  );
  const connecting = phase.kind === "starting" || phase.kind === "preparing";
  // Until the engine says the harness runs (its "spawned"), it is starting;
  // once it has ended, it is not running until a send starts it again. A
  // thread another install holds runs there.
  const starting = spawnAnswered && !state.childAlive && !state.childGone;
  const harnessState =
    phase.kind === "starting"
      ? loadingHistory
        ? "Loading this conversation…"
        : starting
          ? `Waiting for ${desc.label} to start…`
          : `Connecting to ${desc.label}…`
      : phase.kind === "ready" && held === null
        ? starting
          ? `Waiting for ${desc.label} to start…`
          : state.childGone
            ? `${desc.label} is not running in this thread.`
            : null
        : null;
  const att = useAttachments({ agentId: agent.id, remote: !!agent.hostId, phase: phase.kind }, state, dispatch);
  uploads.current = att;
  const paneRef = useRef<HTMLElement>(null);
  const [dock, setDock] = useState(false);
  useShellPrewarm(project.id, agent.id, active);
  const turnsEnded = useMemo(() => state.messages.reduce((n, m) => (m.role === "turnEnd" ? n + 1 : n), 0), [state.messages]);
  const renameFromTitle = useCallback((p: string, a: string, label: string, sync: boolean) => controller.renameAgent(p, a, label, sync), [controller]);
  useSessionTitle(renameFromTitle, project.id, agent, (agent.claudeSessionId as string | undefined) ?? state.sessionId, phase.kind === "ready", turnsEnded);
  const [showRun, setShowRun] = useState<{ runId: string; seq: number } | null>(null);
  const runs = useCommandRuns({
    projectId: project.id,
    agentId: agent.id,
    canSend: phase.kind === "ready",
    sendResult: (text, anchor, again) => void sendNow(text, [], undefined, { anchor, again }),
    showInShell: (runId) => {
      setDock(true);
      setShowRun((r) => ({ runId, seq: (r?.seq ?? 0) + 1 }));
    },
  });
  const [paneWidth, setPaneWidth] = useState(0);
  useEffect(() => {
    const el = paneRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setPaneWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    if (!active) return;
    const toggle = () => setDock((d) => !d);
    window.addEventListener("vuvudazid:toggle-shell-dock", toggle);
    return () => window.removeEventListener("vuvudazid:toggle-shell-dock", toggle);
  }, [active]);
  const [browser, setBrowser] = useState(false);
  useEffect(() => {
    unloadOrphansOnce();
    // A page that opens a window opens it as a tab, and shows the dock.
    const sub = subscribe<{ agentId?: string; url?: string }>("browser:popup", (p) => {
      if (p?.agentId !== agent.id || typeof p.url !== "string") return;
      dockDispatch(agent.id, { type: "popup", url: p.url, id: crypto.randomUUID() });
      setBrowser(true);
    });
    return () => sub.unlisten();
  }, [agent.id]);
  useEffect(() => {
    // A remote agent's HTML link opened as a tab of this dock.
    const show = (e: Event) => (e as CustomEvent<{ agentId?: string }>).detail?.agentId === agent.id && setBrowser(true);
    window.addEventListener(SHOW_BROWSER_DOCK, show);
    return () => window.removeEventListener(SHOW_BROWSER_DOCK, show);
  }, [agent.id]);
  useEffect(() => {
    if (!active) return;
    const toggle = () => setBrowser((d) => !d);
    // A new tab, in the dock or in its stored tabs while it is closed.
    const newTab = () => {
      dockDispatch(agent.id, { type: "newTab", id: crypto.randomUUID() });
      setBrowser(true);
    };
    window.addEventListener("vuvudazid:toggle-browser-dock", toggle);
    window.addEventListener(NEW_BROWSER_TAB, newTab);
    return () => {
      window.removeEventListener("vuvudazid:toggle-browser-dock", toggle);
      window.removeEventListener(NEW_BROWSER_TAB, newTab);
    };
  }, [active, agent.id]);
  // The header and the composer render only when what they show changes,
  // not with every message.
  const sentAny = useMemo(() => state.messages.some((m) => m.role === "user"), [state.messages]);
  const toggleShell = useCallback(() => setDock((d) => !d), []);
  const toggleBrowser = useCallback(() => setBrowser((d) => !d), []);
  const posturePick = useCallback((pick: { from: string; to: string } | null) => dispatch({ type: "codexPosturePick", pick }), [dispatch]);
  const renew = useCallback(() => setRenewing(true), []);
  const focusComposer = useCallback(() => (paneRef.current?.querySelector("textarea") as HTMLElement | null)?.focus(), []);
  return (
    <section
      ref={paneRef}
      className="chat-pane"
      aria-label={`Chat with ${agent.label}`}
      data-phase={phase.kind}
      data-status={state.status}
      onDrop={(e) => {
        const files = imageFiles(e.dataTransfer);
        if (files.length) (e.preventDefault(), att.addFiles(files));
      }}
    >
      <ChatHeader
        controller={controller}
        project={project}
        agent={agent}
        permissionMode={state.permissionMode}
        modeRefusals={state.modeRefusals}
        model={state.model}
        workflow={state.workflow}
        sentAny={sentAny}
        onToggleShell={toggleShell}
        shellOpen={dock}
        onToggleBrowser={toggleBrowser}
        browserOpen={browser}
        browserDriven={driver?.self === true}
        onPosturePick={posturePick}
        picker={picker}
        setPicker={setPicker}
        onMove={moveTo}
      />
      <div className="chat-body">
      <div className="chat-main">
      {phase.kind === "failed" && <FailureBanner code={phase.code} harness={agent.kind} label={desc.label} place={failurePlace(controller, agent, state.permissionMode)} onRetry={retry} />}
      {held !== null && (
        <div className="pane-held" role="status">
          <p>{`This thread is open in ${held}. Take it over to continue here; what you send meanwhile waits.`}</p>
          <button type="button" onClick={() => void takeOver()} disabled={taking === "taking"}>
            {taking === "taking" ? "Taking over…" : "Take over"}
          </button>
          {typeof taking === "object" && <p role="alert">{taking.failed}</p>}
        </div>
      )}
      {bare && agent.kind === "claude" && phase.kind !== "failed" && <p className="pane-hint muted">{BARE_HINT}</p>}
      {phase.kind === "preparing" && <p className="pane-state">Preparing this agent's vuvudazid…</p>}
      {harnessState !== null && <p className="pane-state" role="status">{harnessState}</p>}
      <CommandRunsProvider runs={runs}>
        <LiveFeedContext.Provider value={feed}>
          <Conversation messages={state.messages} previews={state.previews} oldestLoadedByte={state.oldestLoadedByte} earlierLines={state.elidedTranscriptLines} loadingOlder={state.loadingOlder} projectId={project.id} agentId={agent.id} local={!agent.hostId} loadOlder={loadOlder} />
        </LiveFeedContext.Provider>
      </CommandRunsProvider>
      {agent.kind === "claude" && phase.kind === "ready" && !renewing && <LoginExpiryNotice configDir={configDir} onLogIn={renew} />}
      {(renewing || state.loginRequired || (phase.kind === "failed" && splitRefusal(phase.code).code === "harnessLoginRequired")) && (
        <SignInCard
          projectId={project.id}
          agent={agent}
          desc={desc}
          onSignedIn={() => {
            setRenewing(false);
            dispatch({ type: "localLoginResolved", at: Date.now() });
            // A pane that could not start for want of a sign-in starts now.
            if (phase.kind === "failed" && splitRefusal(phase.code).code === "harnessLoginRequired") retry();
          }}
        />
      )}
      {state.pending && <RequestPrompt key={state.pending.requestId} request={state.pending} harness={agent.kind} onAnswer={answer} />}
      {(state.autoContinue?.held.length ?? 0) > 0 && (
        <ul className="queue" aria-label="Held until the usage limit resets">
          {state.autoContinue!.held.map((h, i) => (
            <li key={h.messageId ?? i}>
              <span>{h.text}</span>
            </li>
          ))}
        </ul>
      )}
      {state.queued.length > 0 && (
        <ul className="queue" aria-label="Queued messages">
          {state.queued.map((q) => (
            <li key={q.id}>
              <span>{q.text}</span>
              <button type="button" onClick={() => void sendNow(q.text, q.attachments, q.id)} disabled={phase.kind !== "ready" || moving}>
                Send now
              </button>
              <button type="button" onClick={() => dispatch({ type: "localDropQueued", id: q.id })}>
                Drop queued message
              </button>
            </li>
          ))}
        </ul>
      )}
      <Tasks tasks={state.tasks} />
      {driver !== null && !driver.self && (
        <p className="muted" role="status">
          {`${desc.label} is browsing in ${driver.label} this turn`}
        </p>
      )}
      <div className="turn-bar">
        {state.status !== "idle" && (
          <>
            <span className="working" role="status">
              {state.status === "waiting" ? "Waiting for you" : state.compacting ? "Compacting…" : "Working…"}
            </span>
            <button type="button" className="stop" onClick={interrupt}>
              Stop the current turn (Esc)
            </button>
          </>
        )}
        {state.status === "idle" && backgroundRunning && (
          <button type="button" className="stop" onClick={interrupt}>
            Stop the background work still running (Esc)
          </button>
        )}
      </div>
      <Tray state={state} dispatch={dispatch} onAttachImage={focusComposer} />
      <Composer
        attachCount={state.attachments.length}
        onPasteFiles={att.addFiles}
        controller={controller}
        agentId={agent.id}
        name={desc.label}
        blocking={state.pending !== null}
        busy={state.status !== "idle"}
        connecting={connecting}
        limitedUntil={state.autoContinue?.fireAtMs != null ? shortTime(state.autoContinue.fireAtMs) : null}
        suggestion={state.promptSuggestion}
        onSend={send}
        active={active}
        projectId={project.id}
        slash={state.slashCommands}
      />
      <ChipsRow state={state} agent={agent} projectId={project.id} active={active} />
      </div>
      {dock && <ShellDock projectId={project.id} agentId={agent.id} paneWidth={paneWidth} onClose={() => setDock(false)} showRun={showRun} />}
      {browser && (
        <Suspense fallback={null}>
          <BrowserDock projectId={project.id} agentId={agent.id} harness={harnessName(agent.kind)} active={active} paneWidth={paneWidth} profileId={agent.browserProfileId ?? null} onClose={() => setBrowser(false)} />
        </Suspense>
      )}
      </div>
      {configOpen && (
        <Suspense fallback={null}>
          <ConfigSheet
            projectId={project.id}
            agentId={agent.id}
            kind={agent.kind}
            busy={state.status !== "idle"}
            live={{ model: state.model, permissionMode: state.permissionMode }}
            sendToHarness={(text) => void send(text)}
            onClose={() => setConfigOpen(false)}
          />
        </Suspense>
      )}
      {mcpOpen && <McpSheet agentId={agent.id} harness={agent.kind} label={desc.label} held={held !== null} waiters={mcpWaiters.current} onClose={() => setMcpOpen(false)} />}
    </section>
  );
}

// The status chips, the attachment tray and the background tasks read a few
// fields of the state: drawn again when those change, not with every
// message.
const ChipsRow = memo(
  Chips,
  (a, b) =>
    a.agent === b.agent &&
    a.projectId === b.projectId &&
    a.active === b.active &&
    a.state.lastResult === b.state.lastResult &&
    a.state.model === b.state.model &&
    a.state.contextWindows === b.state.contextWindows &&
    a.state.quota === b.state.quota &&
    a.state.liveContextTokens === b.state.liveContextTokens,
);
const Tray = memo(
  AttachmentTray,
  (a, b) =>
    a.dispatch === b.dispatch &&
    a.onAttachImage === b.onAttachImage &&
    a.state.attachments === b.state.attachments &&
    a.state.pendingAttachments === b.state.pendingAttachments &&
    a.state.previews === b.state.previews,
);
const Tasks = memo(BackgroundTasks);

// The host's name and the permission mode's, as a failure names them.
function failurePlace(controller: PaneController, agent: Agent, mode: string | null): FailurePlace {
  const desc = descriptor(agent.kind);
  const host = agent.hostId ? (controller.get().doc.hosts ?? []).find((h) => h.id === agent.hostId)?.label : "This PC";
  const m = mode ?? (agent.permissionMode as string | undefined) ?? desc.defaultMode;
  return { host: host || undefined, posture: desc.modes.find((x) => x.value === m)?.label };
}

// The pane's failure and the actions that fit it. "Update the daemon" asks
// the engine link to update this PC's tillerd now, then connects again.
function FailureBanner({ code, harness, label, place, onRetry }: { code: string; harness: string; label: string; place: FailurePlace; onRetry: () => void }) {
  const [gone, setGone] = useState(false);
  const [updating, setUpdating] = useState<"idle" | "running" | { failed: string }>("idle");
  if (gone) return null;
  const update = async () => {
    setUpdating("running");
    log.info("tillerd_update_now", { from: "paneFailure" });
    try {
      await agents("gui_tillerd_update_now");
      setUpdating("idle");
      onRetry();
    } catch (e) {
      const t = errorText(e);
      log.warn("tillerd_update_now_refused", { reason: splitRefusal(t).code });
      setUpdating({ failed: `Couldn't update the daemon: ${refusalText(t)}` });
    }
  };
  return (
    <div className="pane-failure" role="alert">
      <p>{failureText(code, harness, label, place)}</p>
      {typeof updating === "object" && <p>{updating.failed}</p>}
      <div className="pane-failure-actions">
        {failureActions(code).map((a) =>
          a === "retry" ? (
            <button key={a} type="button" onClick={onRetry}>
              Retry
            </button>
          ) : a === "updateDaemon" ? (
            <button key={a} type="button" onClick={() => void update()} disabled={updating === "running"}>
              {updating === "running" ? "Updating the daemon…" : "Update the daemon"}
            </button>
          ) : a === "setUpThisPc" ? (
            <button key={a} type="button" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_PANEL_EVENT))}>
              Set up This PC
            </button>
          ) : a === "openSettings" ? (
            <button key={a} type="button" onClick={() => window.dispatchEvent(new CustomEvent("vuvudazid:open-settings", { detail: { app: "agents" } }))}>
              Open Settings
            </button>
          ) : (
            <button key={a} type="button" onClick={() => setGone(true)}>
              Dismiss
            </button>
          ),
        )}
      </div>
    </div>
  );
}

// Header --------------------------------------------------------------------
type PickerName = "harness" | "model" | "effort" | "where" | null;
const NO_HOSTS: TargetHost[] = [];
const ChatHeader = memo(function ChatHeader({
  controller,
  project,
  agent,
  permissionMode,
  modeRefusals,
  model: liveModel,
  workflow,
  sentAny,
  onToggleShell,
  shellOpen,
  onToggleBrowser,
  browserOpen,
  browserDriven,
  onPosturePick,
  picker,
  setPicker,
  onMove,
}: {
  controller: PaneController;
  project: Project;
  agent: Agent;
  permissionMode: string | null;
  modeRefusals: number;
  model: string | null;
  workflow: WorkflowRun | null;
  sentAny: boolean;
  onToggleShell: () => void;
  shellOpen: boolean;
  onToggleBrowser: () => void;
  browserOpen: boolean;
  browserDriven: boolean;
  onPosturePick: (pick: { from: string; to: string } | null) => void;
  picker: PickerName;
  setPicker: (p: PickerName) => void;
  onMove: (hostId: string | null) => Promise<void>;
}) {
  const desc = descriptor(agent.kind);
  const current = permissionMode ?? (agent.permissionMode as string | undefined) ?? desc.defaultMode;
  const [confirm, setConfirm] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [mode, setMode] = useState(current);
  // A mode the harness refused shows the mode the thread is back in.
  useEffect(() => setMode(current), [current, modeRefusals]);
  const autoReview = useMusePermissionState(desc.kind, project.id, agent.id, () => void controller.reload());
  const apply = async (m: string) => {
    setMode(m);
    // Codex takes a live change of posture with its next turn: until one
    // starts with it, a refusal undoes the pick. A change into or out of
    // a mode that never asks restarts Codex with the new posture instead.
    // The pick is held from before it is sent, so no answer of Codex's can
    // come before it, and it is drawn in this event, apart from a refusal.
    const live = agent.kind === "codex" && m !== current && codexNeverAsks(m) === codexNeverAsks(current);
    if (live) onPosturePick({ from: current, to: m });
    try {
      await agents("gui_set_permission_mode", { projectId: project.id, agentId: agent.id, mode: m });
    } catch (e) {
      if (live) onPosturePick(null);
      setMode(current);
      if (agent.kind === "muse") {
        const label = (v: string) => desc.modes.find((x) => x.value === v)?.label ?? v;
        setNote(museRefusalText(errorText(e)) ?? `Couldn't switch ${desc.label} to ${label(m)}. This thread stays in ${label(current)}.`);
      } else controller.fail("gui_set_permission_mode", "Failed to change the permission mode: ", e);
    }
  };
  const pick = (m: string) => {
    const d = desc.modes.find((x) => x.value === m);
    if (d?.confirm) setConfirm(m);
    else void apply(m);
  };
  const model = (agent.model as string | undefined) || liveModel || desc.defaultModel;
  const effort = (agent.effort as string | undefined) || "default";
  const live = useLiveModels(agent);
  const models = modelChoices(desc, live, model);
  const efforts = effortChoices(desc, live, model);
  const engineEfforts = useEffortDefaults();
  const modelLabel = models.find((m) => m.value === model)?.label ?? model;
  const change = async (m: string | undefined, e: string | undefined) => {
    setNote(null);
    await controller.setModel(project.id, agent.id, m, e);
  };
  const hosts = useSyncExternalStore((f) => controller.subscribe(f), () => controller.get().doc.hosts ?? NO_HOSTS);
  const targets = useMemo(() => targetChoices(hosts), [hosts]);
  return (
    <header className="chat-header">
      <HarnessMark kind={desc.kind} />
      <strong className="chat-title">{agent.label}</strong>
      <Picker
        name="Harness"
        hint="Which harness runs this agent."
        open={picker === "harness"}
        onOpen={(o) => setPicker(o ? "harness" : null)}
        value={desc.kind}
        shown={desc.label}
        choices={HARNESS_CHOICES}
        onPick={(k) => {
          if (k === desc.kind) return;
          setNote(null);
          agents("gui_set_harness", { agentId: agent.id, kind: k }).then(
            () => void controller.reload(),
            (e) => {
              const code = errorText(e);
              if (code === "threadTargetLocked") setNote("The harness can't be changed once the conversation has started.");
              else controller.fail("gui_set_harness", "Failed to switch the harness: ", e);
            },
          );
        }}
      />
      <Picker
        name="Model"
        hint={MODEL_HINT}
        open={picker === "model"}
        onOpen={(o) => setPicker(o ? "model" : null)}
        value={model}
        shown={`${desc.label} · ${modelLabel}`}
        choices={models}
        onPick={(v) => v !== model && void change(v, undefined)}
      />
      <Picker
        name="Reasoning effort"
        hint={effortHint(desc)}
        open={picker === "effort"}
        onOpen={(o) => setPicker(o ? "effort" : null)}
        value={effort}
        shown={efforts.find((x) => x.value === effort)?.label ?? effort}
        choices={efforts}
        footer={summary(desc, desc.models.find((m) => m.value === model)?.label ?? modelLabel, model, effort, engineEfforts)}
        onPick={(v) => v !== effort && void change(undefined, v)}
      />
      <Picker
        name="Where this thread runs"
        hint={targetHint(agent.hostId, hosts, sentAny)}
        open={picker === "where"}
        onOpen={(o) => setPicker(o ? "where" : null)}
        value={agent.hostId ?? THIS_PC}
        shown={targets.find((t) => t.value === (agent.hostId ?? THIS_PC))?.label ?? "a remote host"}
        choices={sentAny ? targets.filter((t) => t.value === (agent.hostId ?? THIS_PC)) : targets}
        onPick={(v) => {
          if (sentAny || v === (agent.hostId ?? THIS_PC)) return;
          setNote(null);
          void onMove(v === THIS_PC ? null : v);
        }}
      />
      <button type="button" className="icon" aria-label="Continue this same conversation in the terminal" title="Continue this same conversation in the terminal" onClick={() => void controller.switchToTerminal(project.id, agent.id)}>
        {"⌨"}
      </button>
      <label className="mode">
        <span>Permission mode</span>
        <select aria-label="Permission mode" value={mode} onChange={(e) => pick(e.target.value)}>
          {shownModes(desc.kind, desc.modes, autoReview || mode === "auto")
            .map((m) => (
              <option key={m.value} value={m.value}>
                {m.label}
              </option>
            ))}
        </select>
      </label>
      <button
        type="button"
        className="icon"
        aria-pressed={shellOpen}
        aria-label={`Open a login shell in this agent's vuvudazid (${displayChord("Mod+Shift+T", currentPlatform())})`}
        onClick={onToggleShell}
      >
        {">_"}
      </button>
      <button
        type="button"
        className="icon"
        aria-pressed={browserOpen}
        aria-label={browserDriven ? `${desc.label} is using the browser` : `Open the in-app browser (${displayChord("Mod+Shift+B", currentPlatform())})`}
        title={browserDriven ? `${desc.label} is using the browser` : undefined}
        onClick={onToggleBrowser}
      >
        {"◎"}
      </button>
      {workflow && <WorkflowControl projectId={project.id} agentId={agent.id} run={workflow} />}
      {note && (
        <span className="muted" role="status">
          {note}
        </span>
      )}
      {confirm && (
        <ConfirmMode
          harness={agent.kind}
          onYes={() => {
            const m = confirm;
            setConfirm(null);
            void apply(m);
          }}
          onNo={() => setConfirm(null)}
        />
      )}
    </header>
  );
});

// The slash commands of the project's and the user's .claude folders.
function useLocalCommands(projectId: string, agentId: string): LocalCommand[] {
  const [list, setList] = useState<LocalCommand[]>([]);
  useEffect(() => {
    let live = true;
    agents("gui_local_commands", { projectId, agentId }).then(
      (v) => live && setList(asLocalCommands(v)),
      (e) => log.warn("local_commands_failed", { agent: agentId, error: errorText(e) }),
    );
    return () => void (live = false);
  }, [projectId, agentId]);
  return list;
}

// The project mods' statuses: read once, then kept by their notices.
function useModStatuses(agentId: string): ModStatus[] {
  const [list, setList] = useState<ModStatus[]>([]);
  useEffect(() => {
    let live = true;
    const sub = subscribe("agents:mod-status", (p) => {
      const m = asModStatus(p, agentId);
      if (m && live) setList((l) => mergeModStatus(l, m));
    });
    agents("gui_mod_statuses", { agentId }).then(
      (v) => {
        if (!live || !Array.isArray(v)) return;
        setList((l) => v.reduce<ModStatus[]>((acc, x) => {
          const m = asModStatus(x, agentId);
          return m ? mergeModStatus(acc, m) : acc;
        }, l));
      },
      (e) => log.warn("mod_statuses_failed", { agent: agentId, error: errorText(e) }),
    );
    return () => {
      live = false;
      sub.unlisten();
    };
  }, [agentId]);
  return list;
}

// The agent's workflow run: its phases, its script, and a cancel while it runs.
function WorkflowControl({ projectId, agentId, run }: { projectId: string; agentId: string; run: WorkflowRun }) {
  const [open, setOpen] = useState(false);
  const [cancel, setCancel] = useState<"idle" | "asking" | { failed: string }>("idle");
  const [script, setScript] = useState<string | null | "loading" | "unreadable">(null);
  useEffect(() => setCancel("idle"), [run.runId]);
  const cancelRun = async () => {
    setCancel("asking");
    try {
      await agents("gui_workflow_cancel", { agentId, runId: run.runId });
      log.info("workflow_cancel_asked", { agent: agentId, run: run.runId });
    } catch (e) {
      const t = errorText(e);
      setCancel({ failed: `Couldn't cancel the workflow: ${refusalText(t)}` });
    }
  };
  const showScript = async () => {
    if (!run.scriptPath) return;
    setScript("loading");
    try {
      const v = await agents("gui_workflow_script", { projectId, agentId, path: run.scriptPath });
      setScript(typeof v === "string" ? v : "unreadable");
    } catch {
      setScript("unreadable");
    }
  };
  const word = run.status === "running" ? "running" : run.status === "completed" ? "completed" : run.status === "failed" ? "failed" : "ended";
  return (
    <div className="picker workflow">
      <button type="button" className="picker-button" aria-expanded={open} title="Show this workflow's phases" onClick={() => setOpen((o) => !o)}>
        {`Workflow · ${word}`}
      </button>
      {open && (
        <div className="picker-pop" role="dialog" aria-label="Workflow">
          <p>
            <strong>{run.name}</strong> <span className="muted">{word}</span>
          </p>
          {run.description && <p className="muted">{run.description}</p>}
          {run.phases.length > 0 && (
            <ol aria-label="Phases">
              {run.phases.map((p, i) => (
                <li key={i} data-status={p.status}>{`${p.name} — ${p.status}`}</li>
              ))}
            </ol>
          )}
          <div className="prompt-actions">
            {run.status === "running" && (
              <button type="button" onClick={() => void cancelRun()} disabled={cancel === "asking"}>
                {cancel === "asking" ? "Cancelling…" : "Cancel workflow"}
              </button>
            )}
            {run.scriptPath && (
              <button type="button" onClick={() => void showScript()}>
                Show script
              </button>
            )}
          </div>
          {typeof cancel === "object" && <p role="alert">{cancel.failed}</p>}
          {script === "unreadable" && <p className="muted">This workflow's script can't be shown.</p>}
          {script !== null && script !== "loading" && script !== "unreadable" && <pre className="workflow-script">{script}</pre>}
        </div>
      )}
    </div>
  );
}

// Slash commands and @-files offered under the composer.
const RUN_ON_ENTER = new Set(["mcp", "model", "effort", "config"]);
function useCompletion(projectId: string, agentId: string, harnessSlash: string[]) {
  const [closedFor, setClosedFor] = useState<string | null>(null);
  const [sel, setSel] = useState(0);
  const [mention, setMention] = useState<{ start: number; word: string; caret: number } | null>(null);
  const [files, setFiles] = useState<string[]>([]);
  const seq = useRef(0);
  useEffect(() => {
    if (!mention) {
      setFiles([]);
      return;
    }
    const n = ++seq.current;
    const t = setTimeout(() => {
      agents("gui_list_files", { projectId, agentId, query: mention.word, limit: 50 }).then(
        (v) => n === seq.current && setFiles(asFileList(v).slice(0, 8)),
        () => n === seq.current && setFiles([]),
      );
    }, 80);
    return () => clearTimeout(t);
  }, [projectId, agentId, mention?.word, mention?.start]);
  const caret = (text: string, at: number) => {
    const m = mentionAt(text, at);
    setMention(m ? { ...m, caret: at } : null);
  };
  const items = (text: string): { kind: "slash" | "file"; values: string[] } => {
    if (closedFor === text) return { kind: "slash", values: [] };
    const sl = slashMatches(text, harnessSlash);
    if (sl.length > 0) return { kind: "slash", values: sl };
    return { kind: "file", values: mention ? files : [] };
  };
  const apply = (kind: "slash" | "file", v: string, text: string, enter: boolean): { text: string; caret: number; send: boolean } => {
    if (kind === "slash") {
      const t = completeSlash(v);
      return { text: enter && RUN_ON_ENTER.has(v) ? t : t + " ", caret: t.length + 1, send: enter && RUN_ON_ENTER.has(v) };
    }
    const r = insertMention(text, mention?.caret ?? text.length, v);
    return { ...r, send: false };
  };
  return {
    caret,
    key(e: ReactKeyboardEvent<HTMLTextAreaElement>, text: string, at: number, set: (t: string, caret: number, send: boolean) => void): boolean {
      const { kind, values } = items(text);
      if (values.length === 0) return false;
      const i = Math.min(sel, values.length - 1);
      const down = e.key === "ArrowDown" || (e.ctrlKey && e.key === "n");
      const up = e.key === "ArrowUp" || (e.ctrlKey && e.key === "p");
      if (down || up) {
        e.preventDefault();
        setSel((i + (down ? 1 : values.length - 1)) % values.length);
        return true;
      }
      const atEnd = at === text.length;
      if (e.key === "Tab" || (kind === "slash" && e.key === "ArrowRight" && atEnd) || (e.key === "Enter" && !e.shiftKey)) {
        e.preventDefault();
        const r = apply(kind, values[i], text, e.key === "Enter");
        setSel(0);
        setMention(null);
        set(r.text, r.caret, r.send);
        return true;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        setClosedFor(text);
        setMention(null);
        return true;
      }
      return false;
    },
    list(text: string, set: (t: string, send: boolean) => void) {
      const { kind, values } = items(text);
      if (values.length === 0) return null;
      const i = Math.min(sel, values.length - 1);
      return (
        <ul className="completion" role="listbox" aria-label={kind === "slash" ? "Slash commands" : "Files"}>
          {values.map((v, j) => (
            <li
              key={v}
              role="option"
              aria-selected={j === i}
              onMouseDown={(e) => {
                e.preventDefault();
                const r = apply(kind, v, text, false);
                setMention(null);
                set(r.text, r.send);
              }}
            >
              {kind === "slash" ? `/${v}` : v}
            </li>
          ))}
        </ul>
      );
    },
  };
}

// "Renew your Claude login" when the sign-in runs out within days; read
// when the pane opens and every 30 minutes.
const LoginExpiryNotice = memo(function LoginExpiryNotice({ configDir, onLogIn }: { configDir: string | null; onLogIn: () => void }) {
  const [exp, setExp] = useState<LoginExpiry | null>(null);
  const [dismissed, setDismissed] = useState(() => readDismissed(window.localStorage));
  useEffect(() => {
    let on = true;
    const read = () =>
      agents("gui_login_expiry", { configDir: configDir ?? undefined }).then(
        (v) => on && setExp(asLoginExpiry(v)),
        () => on && setExp(null),
      );
    void read();
    const t = setInterval(read, EXPIRY_POLL_MS);
    return () => {
      on = false;
      clearInterval(t);
    };
  }, [configDir]);
  if (!exp || !expiryShown(exp, dismissed)) return null;
  return (
    <div className="login-expiry" role="status">
      <strong>Renew your Claude login</strong>
      <span>{expiryText(exp)}</span>
      <button type="button" onClick={onLogIn}>
        Log in
      </button>
      <button
        type="button"
        onClick={() => {
          writeDismissed(window.localStorage, exp);
          setDismissed(exp);
        }}
      >
        Not now
      </button>
    </div>
  );
});

// Codex lists its models live from its app-server; a build or host
// without that list keeps the harness's own.
function useLiveModels(agent: Agent): LiveRow[] | null {
  const [rows, setRows] = useState<LiveRow[] | null>(null);
  useEffect(() => {
    if (agent.kind !== "codex") return;
    let on = true;
    agents("gui_harness_models", { kind: "codex", hostId: (agent.hostId as string | null | undefined) ?? null }).then(
      (v) => on && setRows(asLiveRows(v)),
      () => {},
    );
    return () => {
      on = false;
    };
  }, [agent.kind, agent.hostId]);
  return rows;
}

const HARNESS_CHOICES: Choice[] = [CLAUDE, CODEX, MUSE].map((d) => ({ value: d.kind, label: d.label }));

// A header drop-down: a button that opens a list of choices.
function Picker(props: {
  name: string;
  hint: string;
  open: boolean;
  onOpen: (open: boolean) => void;
  value: string;
  shown: string;
  choices: Choice[];
  footer?: string;
  onPick: (v: string) => void;
}) {
  const wrap = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [hi, setHi] = useState(0);
  const { open, onOpen } = props;
  useEffect(() => {
    if (!open) return;
    setHi(Math.max(0, props.choices.findIndex((c) => c.value === props.value)));
    requestAnimationFrame(() => list.current?.focus());
    const out = (e: PointerEvent) => wrap.current && !wrap.current.contains(e.target as Node) && onOpen(false);
    window.addEventListener("pointerdown", out, true);
    return () => window.removeEventListener("pointerdown", out, true);
    // opening picks the current value once
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  const pick = (v: string) => {
    onOpen(false);
    props.onPick(v);
  };
  return (
    <div className="picker" data-picker={props.name} ref={wrap}>
      <button type="button" className="picker-button" aria-haspopup="listbox" aria-expanded={open} aria-label={`${props.name}: ${props.shown}`} title={props.hint} onClick={() => onOpen(!open)}>
        {props.shown} ▾
      </button>
      {open && (
        <div className="picker-pop">
          <p className="muted">{props.hint}</p>
          <ul
            role="listbox"
            aria-label={props.name}
            tabIndex={-1}
            ref={list}
            aria-activedescendant={`pick-${props.name.replace(/\W+/g, "-")}-${hi}`}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                setHi((h) => Math.min(props.choices.length - 1, Math.max(0, h + (e.key === "ArrowDown" ? 1 : -1))));
              } else if (e.key === "Enter") {
                e.preventDefault();
                const c = props.choices[hi];
                if (c) pick(c.value);
              } else if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                onOpen(false);
              }
            }}
          >
            {props.choices.map((c, i) => (
              <li
                key={c.value}
                id={`pick-${props.name.replace(/\W+/g, "-")}-${i}`}
                role="option"
                aria-selected={c.value === props.value}
                data-hi={i === hi ? "1" : undefined}
                onClick={() => pick(c.value)}
              >
                {c.label}
              </li>
            ))}
          </ul>
          {props.footer && <p className="muted picker-footer">{props.footer}</p>}
        </div>
      )}
    </div>
  );
}

function ConfirmMode({ harness, onYes, onNo }: { harness: string; onYes: () => void; onNo: () => void }) {
  const t =
    harness === "codex"
      ? {
          title: "Enable full access?",
          body: "When Codex runs with full access, it can edit any file on your computer and run commands with network, without your approval. Exercise caution when enabling full access. This significantly increases the risk of data loss, leaks, or unexpected behavior.",
          yes: "Yes, continue anyway",
        }
      : harness === "muse"
        ? {
            title: "Enable unrestricted permissions?",
            body: `${MUSE.label} will be able to read and edit any file, use the network from local commands, and run actions without asking. This also becomes ${MUSE.label}'s default for new sessions. Processes already running keep the permissions they started with.`,
            yes: "Enable Unrestricted",
          }
        : {
            title: "Turn off all permission prompts?",
            body: "This agent will run every tool — edits, commands, network calls — without asking. Applying it reconnects the agent, which interrupts any turn in progress. It resets to Auto when you restart the app.",
            yes: "Turn off prompts",
          };
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-label={t.title} className="dialog">
        <h2>{t.title}</h2>
        <p>{t.body}</p>
        <div className="dialog-actions">
          <button type="button" onClick={onNo}>
            Cancel
          </button>
          <button type="button" className="danger" onClick={onYes}>
            {t.yes}
          </button>
        </div>
      </div>
    </div>
  );
}

// Conversation --------------------------------------------------------------
// Older pages a jump may load to find the message a turn's end goes back
// to (a turn of some thousand records spans a few).
const JUMP_MAX_PAGES = 64;

const Conversation = memo(function Conversation({
  messages: rows,
  previews,
  oldestLoadedByte,
  earlierLines,
  loadingOlder,
  projectId,
  agentId,
  local,
  loadOlder,
}: {
  messages: Msg[];
  previews: Record<string, string>;
  oldestLoadedByte: number | null;
  // The transcript's lines before the oldest page loaded.
  earlierLines: number;
  loadingOlder: boolean;
  projectId: string;
  agentId: string;
  local: boolean;
  loadOlder?: () => Promise<boolean>;
}) {
  const links = useLinkOpener(projectId, agentId, local);
  const openLink = links.open;
  const onClick = useCallback(
    (e: ReactMouseEvent) => {
      const a = (e.target as HTMLElement).closest("[data-href]");
      if (!a) return;
      e.preventDefault();
      if (a.getAttribute("data-path-state") === "missing") return;
      openLink(a.getAttribute("data-href") ?? "");
    },
    [openLink],
  );
  const [viewing, setViewing] = useState<string | null>(null);
  const list = useRef<ListHandle | null>(null);
  const messages = useRef(rows);
  messages.current = rows;
  const oldest = useRef(oldestLoadedByte);
  oldest.current = oldestLoadedByte;
  const jumping = useRef(false);
  // "Jump to your message" from a turn's end: the message may not be drawn,
  // or not even loaded (a long turn began pages back): older pages are
  // loaded until it is, then the list draws it, brings it into view and
  // focuses it. Focus is left in the composer while it holds text the user
  // is typing (asked once the message is there, as typing may begin while
  // pages load).
  const jumpTo = useCallback(async (endId: string, from: HTMLElement) => {
    if (jumping.current) return;
    jumping.current = true;
    // Found now: the button's row may be let go while pages load.
    const composer = from.closest(".chat-pane")?.querySelector<HTMLTextAreaElement>("textarea[aria-label='Message']");
    try {
      let found = turnOpenerScan(messages.current, endId);
      // (With the whole conversation loaded there is nothing to wait for:
      // the jump is drawn in the click itself.)
      const more = () => oldest.current !== null && oldest.current > 0;
      for (let pages = 0; !found.complete && loadOlder && more() && pages < JUMP_MAX_PAGES; pages++) {
        const before = oldest.current;
        if (!(await loadOlder()) || oldest.current === before) break;
        found = turnOpenerScan(messages.current, endId);
      }
      const target = found.id;
      if (!target) return log.info("jump_target_missing", { agent: agentId });
      const typing = !!composer && composer.value.trim() !== "";
      const ok = await list.current?.jumpTo(target, { focus: !typing });
      if (typing) composer?.focus({ preventScroll: true });
      if (!ok) log.info("jump_target_missing", { agent: agentId });
    } finally {
      jumping.current = false;
    }
  }, [agentId, loadOlder]);
  const jumpMine = useCallback((endId: string, from: HTMLElement) => void jumpTo(endId, from), [jumpTo]);
  const render = useCallback(
    (m: Msg) => <MessageView m={m} thumb={m.role === "user" && m.attachments.length ? previews : undefined} onOpenPicture={setViewing} onJumpMine={jumpMine} />,
    [previews, jumpMine],
  );
  const box = useRef<HTMLDivElement>(null);
  useFileLinkChecks(projectId, agentId, local, box);
  const earlier =
    loadOlder && earlierLines > 0 && oldestLoadedByte !== null && oldestLoadedByte > 0 ? (
      <button type="button" className="load-earlier" onClick={() => void loadOlder()} disabled={loadingOlder}>
        {`Load ${earlierLines} earlier lines`}
      </button>
    ) : null;
  return (
    <>
      <div ref={box} className="conversation-box">
        <MessageList rows={rows} render={render} onClick={onClick} head={earlier} handle={list} />
      </div>
      {viewing !== null && <PictureViewer projectId={projectId} agentId={agentId} path={viewing} onClose={() => setViewing(null)} />}
      {links.viewer}
    </>
  );
});

const MessageView = memo(function MessageView({ m, thumb, onOpenPicture, onJumpMine }: { m: Msg; thumb?: Record<string, string>; onOpenPicture?: (path: string) => void; onJumpMine?: (endId: string, from: HTMLElement) => void }) {
  if (m.role === "user")
    return (
      <div className="msg user" data-msg-id={m.id} data-kind={m.kind} data-not-delivered={m.notDelivered ? "1" : undefined}>
        <div className="bubble">{linkPieces(m.text).map((p, i) => ("url" in p ? <span key={i} data-href={p.url} role="link" tabIndex={0}>{p.text}</span> : p.text))}</div>
        {m.attachments.map((p) => (
          <div key={p} className="attachment" title={p}>
            {isImagePath(p) && onOpenPicture ? (
              // The thumbnail opens the picture; without one, the words do.
              <button type="button" className="open-full" aria-label={`Open ${baseName(p)} full size`} title={`Open ${baseName(p)} full size`} onClick={() => onOpenPicture(p)}>
                {thumb?.[p] ? <img className="thumb" src={thumb[p]} alt={`Attached picture ${p}`} /> : `Open ${baseName(p)} full size`}
              </button>
            ) : (
              thumb?.[p] && <img className="thumb" src={thumb[p]} alt={`Attached picture ${p}`} />
            )}
            {p}
          </div>
        ))}
        {m.notDelivered && <span className="not-delivered">Not delivered</span>}
      </div>
    );
  if (m.role === "notice")
    return (
      <div className={`msg notice tone-${m.tone}`} role={m.tone === "error" ? "alert" : undefined}>
        {m.text}
        {m.stderrRepeats ? <span className="repeats">{` ×${m.stderrRepeats + 1}`}</span> : null}
      </div>
    );
  if (m.role === "turnEnd")
    return (
      <div className="msg turn-end" data-msg-meta="">
        {`Worked for ${formatDuration(m.durationMs)}`}
        {onJumpMine && (
          <button type="button" className="jump-mine" onClick={(e) => onJumpMine(m.id, e.currentTarget)}>
            Jump to your message
          </button>
        )}
      </div>
    );
  return <AssistantView m={m} />;
});

// An attached picture at its own size, read back from where the harness
// sees it. Escape, the button or a click beside it closes it.
function PictureViewer({ projectId, agentId, path, onClose }: { projectId: string; agentId: string; path: string; onClose: () => void }) {
  const [shown, setShown] = useState<{ url: string } | { error: string } | null>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    let url: string | null = null;
    let live = true;
    guiReadAttachment(projectId, agentId, path).then(
      (bytes) => {
        if (!live) return;
        const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
        url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: ext === "jpg" || ext === "jpeg" ? "image/jpeg" : `image/${ext}` }));
        setShown({ url });
      },
      (e) => {
        if (!live) return;
        log.warn("picture_open_failed", { agent: agentId, error: errorText(e) });
        setShown({ error: errorText(e) });
      },
    );
    closeRef.current?.focus();
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [projectId, agentId, path]);
  const name = baseName(path);
  return (
    <div className="dialog-backdrop picture-viewer" onClick={(e) => e.target === e.currentTarget && onClose()} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onClose())}>
      <div role="dialog" aria-modal="true" aria-label={name} className="dialog picture">
        <div className="picture-head">
          <span>{name}</span>
          <button type="button" ref={closeRef} onClick={onClose}>
            Close
          </button>
        </div>
        {shown === null && <p className="muted">{`Opening ${name}…`}</p>}
        {shown && "url" in shown && <img src={shown.url} alt={name} />}
        {shown && "error" in shown && <p role="alert">{`Couldn't open ${name}: ${shown.error}`}</p>}
      </div>
    </div>
  );
}

function formatDuration(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

function AssistantView({ m: shown }: { m: AssistantMsg }) {
  const m = useLiveMessage(shown);
  // A reply that grew without the list's own render keeps the list at its end.
  const grew = useRowGrew();
  useLayoutEffect(() => {
    if (m !== shown) grew();
  }, [m, shown, grew]);
  return (
    <div className="msg assistant" data-msg-id={m.id} data-complete={m.complete ? "1" : "0"}>
      {m.blocks.map((b, i) => (
        <BlockView key={i} b={b} messageId={m.id} index={i} />
      ))}
      {m.usageLimit && <div className="notice tone-info">{m.usageLimit}</div>}
    </div>
  );
}

function BlockView({ b, messageId, index }: { b: Block; messageId: string; index: number }) {
  if (b.kind === "text") return <MarkdownWithCommands text={b.text} messageId={messageId} block={index} streaming={!b.settled} />;
  if (b.kind === "thinking")
    return (
      <details className="thinking">
        <summary>Thinking</summary>
        <pre>{b.text}</pre>
      </details>
    );
  const subject = requestSubject(b.name, b.input);
  return (
    <details className="tool" data-tool={b.name} data-settled={b.settled ? "1" : "0"} data-error={b.result?.isError ? "1" : undefined}>
      <summary>
        <span className="tool-name">{b.name}</span> <span className="tool-subject">{subject}</span>
        {!b.settled && <span className="tool-running"> running…</span>}
        {b.result?.isError && <span className="tool-failed"> failed</span>}
      </summary>
      {b.output && <pre className="tool-output">{b.output}</pre>}
      {b.result && <pre className="tool-result">{b.result.text}</pre>}
    </details>
  );
}

// Prompts ---------------------------------------------------------------------
function RequestPrompt({ request, harness, onAnswer }: { request: PendingRequest; harness: string; onAnswer: (r: PendingRequest, a: Answer) => void }) {
  const [reason, setReason] = useState<string | null>(null);
  const [feedback, setFeedback] = useState("");
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const hr = request.harnessRequest;
  if (hr && "userInput" in hr) return <QuestionPrompt request={request} onAnswer={onAnswer} />;
  if (hr && "approval" in hr) {
    const choices = hr.approval.choices.length ? hr.approval.choices : [{ choiceId: "deny", label: "Deny", decision: "decline" }];
    return (
      <div className="prompt" role="dialog" aria-label="Permission request" tabIndex={-1} ref={ref}>
        <h3>Permission request</h3>
        {request.description && <p>{request.description}</p>}
        {hr.approval.subject && <pre className="subject">{hr.approval.subject}</pre>}
        <div role="group" aria-label="Choices" className="choices">
          {choices.map((c) => (
            <button key={c.choiceId} type="button" onClick={() => onAnswer(request, { kind: "choice", decision: c.decision, feedback: feedback || undefined })}>
              {c.label}
            </button>
          ))}
        </div>
        {choices.some((c) => c.acceptsFeedback) && (
          <label>
            Feedback
            <input value={feedback} placeholder="Optional — sent to the agent with this choice" onChange={(e) => setFeedback(e.target.value)} />
          </label>
        )}
      </div>
    );
  }
  if (request.toolName === "ExitPlanMode") return <PlanPrompt request={request} onAnswer={onAnswer} />;
  const subject = requestSubject(request.toolName, request.input);
  const allowOnce = () => onAnswer(request, { kind: "allow" });
  const deny = () => onAnswer(request, { kind: "deny", message: reason?.trim() || "The user denied this tool call." });
  const always = () =>
    onAnswer(request, {
      kind: "allow",
      updatedPermissions: [{ type: "addRules", rules: [{ toolName: request.toolName }], behavior: "allow", destination: "localSettings" }],
    });
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === "Enter" && !(e.target as HTMLElement).closest("button,input,textarea,select")) {
      e.preventDefault();
      allowOnce();
    }
  };
  return (
    <div className="prompt" role="dialog" aria-label={`Allow ${request.displayName}?`} tabIndex={-1} ref={ref} onKeyDown={onKey} data-harness={harness}>
      <h3>{`Allow ${request.displayName}?`}</h3>
      {request.description && <p>{request.description}</p>}
      {request.decisionReason && (
        <p>
          <span className="muted">Why it asked:</span> {request.decisionReason}
        </p>
      )}
      {subject && <pre className="subject">{subject}</pre>}
      <details>
        <summary>Details</summary>
        <pre>{JSON.stringify(request.input, null, 2)}</pre>
      </details>
      {reason !== null && (
        <label className="reason">
          Reason (sent to Claude if you deny)
          <input autoFocus value={reason} onChange={(e) => setReason(e.target.value)} />
        </label>
      )}
      <div className="prompt-actions">
        <button type="button" className="primary" onClick={allowOnce}>
          Allow once
        </button>
        <button type="button" onClick={always}>
          {alwaysAllowLabel(request.toolName)}
        </button>
        {(request.permissionSuggestions ?? []).map((s, i) => (
          <button key={i} type="button" onClick={() => onAnswer(request, { kind: "allow", updatedPermissions: [s] })}>
            {suggestionLabel(s)}
          </button>
        ))}
        {reason === null && (
          <button type="button" onClick={() => setReason("")}>
            Add a reason
          </button>
        )}
        <button type="button" className="danger" onClick={deny}>
          Deny
        </button>
      </div>
    </div>
  );
}

// The agent's plan, asked to be approved before it leaves planning.
function PlanPrompt({ request, onAnswer }: { request: PendingRequest; onAnswer: (r: PendingRequest, a: Answer) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const plan = typeof (request.input as { plan?: unknown } | null)?.plan === "string" ? (request.input as { plan: string }).plan : "";
  return (
    <div className="prompt plan" role="dialog" aria-label="Approve this plan?" tabIndex={-1} ref={ref}>
      <h3>Approve this plan?</h3>
      {plan && <MarkdownBlock className="plan-text md" text={plan} />}
      <div className="prompt-actions">
        <button type="button" className="primary" onClick={() => onAnswer(request, { kind: "allow" })}>
          Approve
        </button>
        <button type="button" onClick={() => onAnswer(request, { kind: "deny", message: "The user wants to keep planning." })}>
          Keep planning
        </button>
      </div>
    </div>
  );
}

function suggestionLabel(s: unknown): string {
  const o = (s ?? {}) as { type?: string; mode?: string; rules?: { toolName?: string; ruleContent?: string }[] };
  if (o.type === "setMode" && o.mode) return `Allow and switch to ${o.mode}`;
  const r = o.rules?.[0];
  if (r?.toolName) return `Allow ${r.toolName}${r.ruleContent ? ` (${r.ruleContent})` : ""} from now on`;
  return "Allow with this rule";
}

function QuestionPrompt({ request, onAnswer }: { request: PendingRequest; onAnswer: (r: PendingRequest, a: Answer) => void }) {
  const hr = request.harnessRequest as { userInput: { questions: { id: string; question: string; options: { label: string; recommended?: boolean }[] }[] } };
  const qs = hr.userInput.questions;
  const [n, setN] = useState(0);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const [other, setOther] = useState("");
  const q = qs[n];
  const pick = (v: string) => {
    const next = { ...answers, [q.id]: v };
    setAnswers(next);
    setOther("");
    if (n + 1 < qs.length) setN(n + 1);
    else onAnswer(request, { kind: "answers", answers: next });
  };
  if (!q) return null;
  return (
    <div className="prompt" role="dialog" aria-label="Question">
      <h3>{`Question ${n + 1} of ${qs.length}`}</h3>
      <p>{q.question}</p>
      <div className="choices">
        {q.options.map((o) => (
          <button key={o.label} type="button" onClick={() => pick(o.label)}>
            {o.label}
            {o.recommended ? " (Recommended)" : ""}
          </button>
        ))}
      </div>
      <label>
        Other
        <input value={other} placeholder="Type your own answer here" onChange={(e) => setOther(e.target.value)} onKeyDown={(e) => e.key === "Enter" && other.trim() && pick(other.trim())} />
      </label>
      <div className="prompt-actions">
        <button type="button" disabled={n === 0} onClick={() => setN(n - 1)}>
          Back
        </button>
        <button type="button" onClick={() => pick("The user skipped the question.")}>
          Skip
        </button>
        <button type="button" disabled={!other.trim()} onClick={() => pick(other.trim())}>
          Next
        </button>
      </div>
    </div>
  );
}

// Composer ----------------------------------------------------------------------
const Composer = memo(function Composer(props: {
  attachCount: number;
  onPasteFiles: (files: File[]) => void;
  controller: PaneController;
  agentId: string;
  name: string;
  blocking: boolean;
  busy: boolean;
  connecting: boolean;
  limitedUntil: string | null;
  suggestion: string | null;
  onSend: (text: string) => Promise<string | null>;
  active: boolean;
  projectId: string;
  slash: string[];
}) {
  const { controller, agentId } = props;
  const local = useLocalCommands(props.projectId, agentId);
  const slash = useMemo(() => [...props.slash, ...local.map((c) => c.name)], [props.slash, local]);
  const mods = useModStatuses(agentId);
  const comp = useCompletion(props.projectId, agentId, slash);
  const [text, setText] = useState(() => controller.ui.draft(agentId));
  const ref = useRef<HTMLTextAreaElement>(null);
  const lastEsc = useRef(0);
  const history = useRef<string[]>([]);
  const [hpos, setHpos] = useState<number | null>(null);
  const typed = useRef("");
  // A draft that arrives later (the store's load) fills an empty composer.
  useEffect(
    () =>
      controller.ui.subscribe(() => {
        const d = controller.ui.draft(agentId);
        setText((t) => (t === "" ? d : t));
      }),
    [controller, agentId],
  );
  // Focused in the commit that shows it, so the first frame shows it
  // focused and the first key lands in it. It sits in view at the pane's
  // foot: no scroll into view, whose layout would be the page's first.
  useLayoutEffect(() => {
    if (props.active) ref.current?.focus({ preventScroll: true });
  }, [props.active]);
  const change = (t: string) => {
    setText(t);
    setHpos(null);
    controller.ui.setDraft(agentId, t);
  };
  // A completion's caret is placed in the same commit as its text: set a
  // frame later, it would land behind a key typed meanwhile.
  const pendingCaret = useRef<{ text: string; caret: number } | null>(null);
  useLayoutEffect(() => {
    const p = pendingCaret.current;
    pendingCaret.current = null;
    if (p && ref.current && ref.current.value === p.text) ref.current.setSelectionRange(p.caret, p.caret);
  });
  const submit = () => submitText(text);
  const submitText = async (t: string) => {
    if (t.trim() === "" && props.attachCount === 0) return;
    if (t.trim() !== "") history.current.push(t.trim());
    setText("");
    setHpos(null);
    controller.ui.setDraft(agentId, "");
    const code = await props.onSend(t);
    // "threadMoved": the thread moved while the send waited, and nothing went.
    if (code && ["targetBindFailed", "permissionChangePending", "thisPcNotSetUp", "messageTooLarge", "threadMoved"].includes(code)) setText((cur) => (cur === "" ? t : cur));
  };
  const onKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing) return;
    const el0 = e.currentTarget;
    const done = comp.key(e, text, el0.selectionStart, (t, caret, send) => {
      pendingCaret.current = { text: t, caret };
      change(t);
      if (send) void submitText(t);
    });
    if (done) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      if (text.trim() === "" && props.blocking) {
        (document.querySelector(".prompt") as HTMLElement | null)?.focus();
        return;
      }
      void submit();
      return;
    }
    if (e.key === "Escape") {
      const now = Date.now();
      if (text.trim() !== "" && now - lastEsc.current <= 800) {
        e.preventDefault();
        e.stopPropagation();
        controller.ui.saveDraft(agentId, text);
        change("");
        lastEsc.current = 0;
        return;
      }
      lastEsc.current = now;
      if (!props.busy) e.stopPropagation();
      return;
    }
    if ((e.key === "Tab" || e.key === "ArrowRight") && text === "" && props.suggestion) {
      e.preventDefault();
      change(props.suggestion);
      return;
    }
    const el = e.currentTarget;
    const h = history.current;
    if (e.key === "ArrowUp" && h.length && !el.value.slice(0, el.selectionStart).includes("\n")) {
      e.preventDefault();
      const next = hpos === null ? h.length - 1 : Math.max(0, hpos - 1);
      if (hpos === null) typed.current = text;
      setHpos(next);
      setText(h[next]);
    } else if (e.key === "ArrowDown" && hpos !== null && !el.value.slice(el.selectionEnd).includes("\n")) {
      e.preventDefault();
      if (hpos + 1 >= h.length) {
        setHpos(null);
        setText(typed.current);
      } else {
        setHpos(hpos + 1);
        setText(h[hpos + 1]);
      }
    }
  };
  const ph = placeholder({ blocking: props.blocking, ghost: !!props.suggestion && text === "", connecting: props.connecting, limitedUntil: props.limitedUntil, busy: props.busy, name: props.name });
  const rows = Math.min(10, Math.max(1, text.split("\n").length));
  return (
    <div className="composer">
      {mods.length > 0 && (
        <ul className="mod-statuses" aria-label="Project mods">
          {mods.map((m) => (
            <li key={m.plugin} data-state={m.state} className={m.state === "ready" ? "muted" : "tone-warn"}>
              {modStatusText(m)}
            </li>
          ))}
        </ul>
      )}
      {hpos !== null && <span className="history-pos">{`History ${hpos + 1}/${history.current.length}`}</span>}
      {props.suggestion && text === "" && <span className="ghost" aria-hidden="true">{props.suggestion}</span>}
      {comp.list(text, (t, send) => {
        change(t);
        ref.current?.focus();
        if (send) void submitText(t);
      })}
      <textarea
        ref={ref}
        aria-label="Message"
        rows={rows}
        value={text}
        placeholder={ph}
        onChange={(e) => {
          change(e.target.value);
          comp.caret(e.target.value, e.target.selectionStart);
        }}
        onSelect={(e) => comp.caret(e.currentTarget.value, e.currentTarget.selectionStart)}
        onKeyDown={onKey}
        onPaste={(e) => {
          const files = imageFiles(e.clipboardData);
          if (files.length) (e.preventDefault(), props.onPasteFiles(files));
        }}
      />
      <button type="button" className="send" aria-label={props.busy ? `Send now — ${props.name} picks it up during this turn` : "Send message"} onClick={() => void submit()} disabled={text.trim() === "" && props.attachCount === 0}>
        ↑
      </button>
    </div>
  );
});
