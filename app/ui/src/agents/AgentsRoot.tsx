// The agents view: the sidebar of projects and agents, and one pane at a
// time (overview, welcome, a chat agent or a terminal agent).
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { agents, errorText } from "../client/commands";
import { refusalText } from "../client/refusals";
import { behindProjects, noLocalSourceProjects, retryArgs, RESCUE_FOLDER, syncStep, type SyncStep } from "./syncRules";
import { AgentsController } from "./controller";
import { takeEarlyDoc } from "./earlyDoc";
import { type Agent, type Project, type Vuvudazid, SIDEBAR_MIN, clampSidebar, findAgent, isChat, isPlaceholder, statusLabel } from "./rules";
import { board, subtitle, type Scope, type Task } from "./overview";
import type { Snapshot } from "./controller";
import { Sidebar } from "./Sidebar";
import { TerminalSlot } from "./TerminalSlot";
import { UpdateBanner } from "./UpdateBanner";
import { DocBanners } from "./DocBanners";
import { AgentCloseDialog, ProjectCloseDialog } from "./CloseReview";
import { useViewKeys } from "./keys";
import { PaneBoundary } from "./PaneBoundary";
import { QuickSwitcher } from "./QuickSwitcher";
import { HistoryPalette } from "./HistoryPalette";
import { RecentSwitcher, type RecentView } from "./recent";
import { ThisPcPanelHost } from "../setup/gate";
import { AddHostWizardHost } from "./hostWizard/host";
import { DropLayer } from "../chat/DropLayer";
import { DiskUsage, TaskColumn } from "./OverviewParts";
import { OrphanNotice } from "./Orphans";
// The chat pane's code comes with the view's (both are fetched beside the
// page's entry and run before its first frame), so the front chat pane is
// drawn with the sidebar, in one frame. As a chunk of its own, loaded when
// the pane mounted, it was run and drawn a frame or two later, after the
// sidebar's own render.
import { ChatPane } from "../chat/ChatPane";
import { HarnessMark } from "../chat/HarnessMark";

export const KEPT_PANES = 6;
// How long the pane before stays on top of one drawn for the first time,
// unless that one says it is ready sooner.
export const HOLD_OVER_MS = 600;
const NUDGE_KEY = "quorrin:localClaudeNudgeDismissed";

let shared: AgentsController | null = null;
function controller(): AgentsController {
  return (shared ??= new AgentsController());
}
// The document is asked for (if the page has not yet) as this code
// arrives, while the shell is still choosing its app.
if (import.meta.env.MODE !== "test") controller().prefetch(takeEarlyDoc());
// The shell draws the view once its early answers are in (src/apps.tsx):
// its first render then holds the rows and the pane in front, where an
// empty view was drawn first and then drawn again. A slow answer is not
// waited for long.
export const firstLayout = (): Promise<void> => Promise.race([controller().laidOut, new Promise<void>((r) => setTimeout(r, 250))]);

function useWindowBlurMark() {
  useEffect(() => {
    const b = document.body;
    const decide = () => {
      if (document.hidden || !document.hasFocus()) b.setAttribute("data-window-blurred", "");
      else b.removeAttribute("data-window-blurred");
    };
    const blur = () => b.setAttribute("data-window-blurred", "");
    const focus = () => b.removeAttribute("data-window-blurred");
    decide();
    window.addEventListener("blur", blur);
    window.addEventListener("focus", focus);
    document.addEventListener("visibilitychange", decide);
    return () => {
      window.removeEventListener("blur", blur);
      window.removeEventListener("focus", focus);
      document.removeEventListener("visibilitychange", decide);
      b.removeAttribute("data-window-blurred");
    };
  }, []);
}

function SetupNotice() {
  const [show, setShow] = useState(false);
  useEffect(() => {
    try {
      if (localStorage.getItem(NUDGE_KEY) === "1") return;
    } catch {
      // asked all the same
    }
    agents("local_claude_setup_status")
      .then((s) => setShow(s === "installTriggered"))
      .catch(() => console.warn("[vuvudazid] failed to read local claude setup status"));
  }, []);
  if (!show) return null;
  return (
    <div className="setup-notice" role="status">
      <span className="spinner" aria-hidden="true" />
      <strong>Setting up Claude Code</strong>
      <p>Quorrin is installing Claude Code locally — every agent needs it. Once it's ready, open an agent and complete the one-time login when prompted.</p>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => {
          try {
            localStorage.setItem(NUDGE_KEY, "1");
          } catch {
            // hidden for this page only
          }
          setShow(false);
        }}
      >
        ×
      </button>
    </div>
  );
}

const WIDTH_KEY = "quorrin:sidebarWidth";
const COLLAPSED_KEY = "quorrin:sidebarCollapsed";
function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, v: string) {
  try {
    localStorage.setItem(key, v);
  } catch {
    // kept for this page only
  }
}

// The sidebar's width (224 to 560 px, never more than the view less 360)
// and whether it is collapsed, kept in local storage.
function useSidebarSize(view: React.RefObject<HTMLElement | null>) {
  const [width, setWidth] = useState(() => Number(readStored(WIDTH_KEY)) || SIDEBAR_MIN);
  const [collapsed, setCollapsed] = useState(() => readStored(COLLAPSED_KEY) === "1");
  const shown = clampSidebar(width, view.current?.clientWidth ?? window.innerWidth);
  const startDrag = (e: React.PointerEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = shown;
    const move = (m: PointerEvent) => setWidth(clampSidebar(w0 + m.clientX - x0, view.current?.clientWidth ?? window.innerWidth));
    const up = (m: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      store(WIDTH_KEY, String(clampSidebar(w0 + m.clientX - x0, view.current?.clientWidth ?? window.innerWidth)));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const toggle = () =>
    setCollapsed((c) => {
      store(COLLAPSED_KEY, c ? "0" : "1");
      return !c;
    });
  return { width: shown, collapsed, startDrag, toggle };
}

function Welcome({ onAdd }: { onAdd: () => void }) {
  return (
    <section className="welcome" aria-label="Welcome">
      <h1>Agents</h1>
      <p>Add a project directory to spin up your first agent.</p>
      <button type="button" className="primary" onClick={onAdd}>
        Add project
      </button>
    </section>
  );
}

type BoardCard = { projectId: string; agent: Agent; status: string };

// The board's keys on an agent card: J or Down and K or Up move between the
// cards of its column, W starts closing its agent (Enter and Space open it,
// as a button does).
function agentCardKeys(e: React.KeyboardEvent<HTMLElement>, cards: BoardCard[], onCloseAgent: (projectId: string, agent: Agent) => void) {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const el = (e.target as HTMLElement).closest<HTMLElement>("[data-agent-card]");
  if (!el) return;
  const i = cards.findIndex((x) => x.agent.id === el.dataset.agentCard);
  if (i < 0) return;
  const go = (n: number) => {
    const k = Math.max(0, Math.min(cards.length - 1, n));
    el.parentElement?.querySelector<HTMLElement>(`[data-agent-card="${CSS.escape(cards[k].agent.id)}"]`)?.focus();
  };
  if (e.key === "j" || e.key === "ArrowDown") go(i + 1);
  else if (e.key === "k" || e.key === "ArrowUp") go(i - 1);
  else if (e.key === "w" || e.key === "W") {
    // A placeholder is still being added: there is nothing to close yet.
    if (!isPlaceholder(cards[i].agent.id)) onCloseAgent(cards[i].projectId, cards[i].agent);
  }
  else return;
  e.preventDefault();
}

function Overview({ snap, onOpen, onCloseAgent, c }: { snap: Snapshot; onOpen: (id: string) => void; onCloseAgent: (projectId: string, agent: Agent) => void; c: AgentsController }) {
  const [scope, setScope] = useState<Scope>("all");
  const b = board(snap.doc.projects, (snap.doc.tasks ?? []) as Task[], scope, snap.facts);
  const scopeValue = typeof scope === "string" ? scope : scope.project;
  const column = (title: string, cards: BoardCard[], empty: string) => (
    <section className="column" aria-label={title} onKeyDown={(e) => agentCardKeys(e, cards, onCloseAgent)}>
      <h2>{`${title} (${cards.length})`}</h2>
      {cards.length === 0 && <p className="muted">{empty}</p>}
      {cards.map((c) => (
        <button key={c.agent.id} type="button" className="card" data-agent-card={c.agent.id} onClick={() => onOpen(c.agent.id)}>
          <HarnessMark kind={c.agent.kind} /> {c.agent.label}
          <span className="muted">{` · ${snap.doc.projects.find((p) => p.id === c.projectId)?.name ?? ""}`}</span>
          {statusLabel(c.status) && <span className="status">{statusLabel(c.status)}</span>}
        </button>
      ))}
    </section>
  );
  return (
    <section className="overview" aria-label="Overview">
      <h1>Overview</h1>
      <SyncNotice projects={snap.doc.projects} c={c} />
      <label className="scope">
        <select
          aria-label="Scope"
          value={scopeValue}
          onChange={(e) => setScope(e.target.value === "all" || e.target.value === "noProject" ? (e.target.value as Scope) : { project: e.target.value })}
        >
          <option value="all">All projects</option>
          <option value="noProject">No project</option>
          {snap.doc.projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <p className="muted">{subtitle(scope, snap.doc.projects)}</p>
      <div className="board">
        <TaskColumn tasks={b.tasks} projects={snap.doc.projects} scope={scope} c={c} />
        {column("Working", b.working, "Nothing running.")}
        {column("Awaiting you", b.awaiting, "You're all caught up.")}
        {column("Idle", b.idle, "Nothing parked.")}
      </div>
      <DiskUsage projects={snap.doc.projects} scope={scope} />
    </section>
  );
}

// Projects whose folder is behind its origin branch, with their sync. The
// outcome of a finished sync stays after its project leaves the list.
function SyncNotice({ projects, c }: { projects: Project[]; c: AgentsController }) {
  const behind = behindProjects(projects);
  const noLocal = noLocalSourceProjects(projects);
  const [hidden, setHidden] = useState(false);
  const [open, setOpen] = useState(false);
  const [done, setDone] = useState<{ id: string; text: string }[]>([]);
  if ((behind.length === 0 && noLocal.length === 0 && done.length === 0) || hidden) return null;
  return (
    <div className="sync-notice" role="region" aria-label="Project sync">
      {behind.length > 0 && (
        <>
          <strong>Project folder is behind its origin branch</strong>
          <span className="muted">{`${behind.length} behind origin`}</span>
          <button type="button" onClick={() => setOpen((o) => !o)}>
            Review
          </button>
        </>
      )}
      {noLocal.length > 0 && (
        <>
          <strong>No local source for config — all agents are remote</strong>
          <span className="muted">{`${noLocal.length} with no local config`}</span>
        </>
      )}
      <button type="button" onClick={() => setHidden(true)}>
        Hide
      </button>
      {done.length > 0 && (
        <ul aria-label="Sync outcomes">
          {done.map((d) => (
            <li key={d.id} role="status">
              {d.text}
            </li>
          ))}
        </ul>
      )}
      {open && behind.length > 0 && (
        <ul>
          {behind.map((p) => (
            <SyncRow key={p.id} project={p} c={c} onDone={(text) => setDone((d) => [...d.filter((x) => x.id !== p.id), { id: p.id, text: `${p.name}: ${text}` }])} />
          ))}
        </ul>
      )}
    </div>
  );
}

// The folder picked for a project already belongs to another one: moving
// this project's agents and tasks into that one is the way to use it.
// A terminal agent mid-task loses its turn on a restart: asked first.
function RestartBusyDialog({ onYes, onNo }: { onYes: () => void; onNo: () => void }) {
  return (
    <div className="dialog-backdrop">
      <div role="alertdialog" aria-modal="true" aria-label="Restart Claude?" className="dialog" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onNo())}>
        <h2>Restart Claude?</h2>
        <p>This agent is mid-task — in-flight work will be lost. The conversation itself is resumed.</p>
        <div className="dialog-actions">
          <button type="button" onClick={onNo} autoFocus>
            Cancel
          </button>
          <button type="button" className="danger" onClick={onYes}>
            Restart
          </button>
        </div>
      </div>
    </div>
  );
}

export function restartRequestText(r: { busyAgent: boolean; backgroundProcess: boolean }): string {
  if (r.busyAgent && r.backgroundProcess)
    return "An agent is still working and a background process is still running. Restarting, shutting down, or logging out now will stop them.";
  if (r.busyAgent) return "An agent is still working. Restarting, shutting down, or logging out now will stop it.";
  return "A background process is still running. Restarting, shutting down, or logging out now will stop it.";
}

function RestartRequestDialog({ c, request }: { c: AgentsController; request: { busyAgent: boolean; backgroundProcess: boolean } }) {
  return (
    <div className="dialog-backdrop">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-label="Interrupt running work?"
        className="dialog"
        onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), c.answerRestart(false))}
      >
        <h2>Interrupt running work?</h2>
        <p>{restartRequestText(request)}</p>
        <div className="dialog-actions">
          <button type="button" onClick={() => c.answerRestart(false)} autoFocus>
            Keep working
          </button>
          <button type="button" className="danger" onClick={() => c.answerRestart(true)}>
            Continue anyway
          </button>
        </div>
      </div>
    </div>
  );
}

function MergeOfferDialog({ c, doc, offer }: { c: AgentsController; doc: Vuvudazid; offer: { sourceId: string; targetId: string } }) {
  const source = doc.projects.find((p) => p.id === offer.sourceId);
  const target = doc.projects.find((p) => p.id === offer.targetId);
  const sourceName = source?.name ?? "this project";
  const targetName = target?.name ?? "the other project";
  return (
    <div role="dialog" aria-modal="true" aria-label={`Merge ${sourceName} into ${targetName}?`} className="dialog inline-dialog">
      <h3>{`Merge ${sourceName} into ${targetName}?`}</h3>
      <p>{`That folder is already the project ${targetName}${target?.path ? ` (${target.path})` : ""}. Merging moves the agents and tasks of ${sourceName} into ${targetName} and removes ${sourceName} from the list. Clones stay where they are.`}</p>
      <div className="dialog-actions">
        <button type="button" onClick={() => c.cancelMerge()}>
          Cancel
        </button>
        <button type="button" onClick={() => void c.mergeProjects(offer.sourceId, offer.targetId)}>
          {`Merge into ${targetName}`}
        </button>
      </div>
    </div>
  );
}

function SyncRow({ project, c, onDone }: { project: Project; c: AgentsController; onDone: (text: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [step, setStep] = useState<SyncStep | null>(null);
  const [error, setError] = useState<string | null>(null);
  const args = useRef({ discardCommits: [] as string[], overwriteFiles: [] as string[] });
  const run = async (next: { discardCommits: string[]; overwriteFiles: string[] }) => {
    args.current = next;
    setBusy(true);
    setError(null);
    try {
      const reply = await agents("project_sync_to_origin", { projectId: project.id, discardCommits: next.discardCommits, overwriteFiles: next.overwriteFiles });
      const s = syncStep(reply, project.path);
      setStep(s);
      if (s.kind === "synced") {
        onDone(s.text);
        await c.reload();
      }
    } catch (e) {
      setError(`Couldn't sync: ${refusalText(errorText(e))}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="sync-row">
      <span>{project.name}</span>
      <button type="button" disabled={busy} onClick={() => void run({ discardCommits: [], overwriteFiles: [] })}>
        {busy ? "Syncing…" : `Sync ${project.name}`}
      </button>
      {error && <p className="muted">{error}</p>}
      {step?.kind === "noOrigin" && <p>No origin known for this project yet — there is nothing to sync onto. It is picked up from an agent that has one.</p>}
      {(step?.kind === "synced" || step?.kind === "rescueFailed") && <p role="status">{step.text}</p>}
      {step?.kind === "diverged" && (
        <div role="dialog" aria-modal="true" aria-label="Discard commits in the project folder?" className="dialog inline-dialog">
          <h3>Discard commits in the project folder?</h3>
          <p>{`The project folder has ${step.count} ${step.count === 1 ? "commit" : "commits"} that origin does not have. Syncing moves the branch onto origin, so ${step.count === 1 ? "it" : "they"} would survive only in git's reflog. Push or back them up first.`}</p>
          <div className="dialog-actions">
            <button type="button" onClick={() => setStep(null)}>
              Cancel
            </button>
            <button type="button" className="danger" onClick={() => void run(retryArgs(step, args.current))}>
              Discard and sync
            </button>
          </div>
        </div>
      )}
      {step?.kind === "collision" && (
        <div role="dialog" aria-modal="true" aria-label="Move these local files aside?" className="dialog inline-dialog">
          <h3>Move these local files aside?</h3>
          <p>{`Syncing puts origin's versions at these paths. Your current copies are MOVED into the project folder's .git/${RESCUE_FOLDER}/ first — nothing is deleted, and you'll be told the exact folder when it finishes. Files git isn't complaining about are left exactly as they are.`}</p>
          <ul aria-label="Files that will be moved aside">
            {step.paths.map((p) => (
              <li key={p} className="mono">
                {p}
              </li>
            ))}
          </ul>
          <div className="dialog-actions">
            <button type="button" onClick={() => setStep(null)}>
              Cancel
            </button>
            <button type="button" onClick={() => void run(retryArgs(step, args.current))}>
              Move aside and sync
            </button>
          </div>
        </div>
      )}
    </li>
  );
}

function AgentPane({ c, project, agent, active, onReady }: { c: AgentsController; project: Project; agent: Agent; active: boolean; onReady: (id: string) => void }) {
  if (isPlaceholder(agent.id))
    return (
      <section className="pane-starting" aria-label={agent.label}>
        <p>Starting a new thread…</p>
      </section>
    );
  if (!isChat(agent)) return <TerminalSlot c={c} agent={agent} projectId={project.id} active={active} />;
  return <ChatSlot c={c} project={project} agent={agent} active={active} onReady={onReady} />;
}

function ChatSlot({ c, project, agent, active, onReady }: { c: AgentsController; project: Project; agent: Agent; active: boolean; onReady: (id: string) => void }) {
  const ready = useCallback(() => onReady(agent.id), [onReady, agent.id]);
  return <ChatPane controller={c} project={project} agent={agent} active={active} onReady={ready} />;
}

// The view draws from its own stores and `active` alone: a render of the
// shell around it (one comes as the view's first frame is made) leaves it be.
export default memo(AgentsRoot);
function AgentsRoot({ active }: { active: boolean }) {
  const c = controller();
  const snap = useSyncExternalStore(
    (f) => c.subscribe(f),
    () => c.get(),
  );
  // The pane in front is kept from the first render: the document may be
  // laid out before the view is (AgentsController.prime).
  const [kept, setKept] = useState<string[]>(() => (snap.view === "agent" && snap.activeAgentId ? [snap.activeAgentId] : []));
  const [closing, setClosing] = useState<{ projectId: string; agent: Agent } | null>(null);
  const [closingProject, setClosingProject] = useState<Project | null>(null);
  const [switcher, setSwitcher] = useState(false);
  const [history, setHistory] = useState(false);
  const [recentView, setRecentView] = useState<RecentView>(null);
  const [restartAsk, setRestartAsk] = useState<string | null>(null);
  const [closeMarks, setCloseMarks] = useState<Record<string, "checking" | "deleting" | "ready">>({});
  useWindowBlurMark();
  const viewRef = useRef<HTMLElement>(null);
  const side = useSidebarSize(viewRef);
  const acts = useMemo(
    () => ({
      closeActive: () => {
        const id = c.get().activeAgentId;
        const f = id ? findAgent(c.get().doc, id) : null;
        if (f) setClosing({ projectId: f.project.id, agent: f.agent });
      },
      quickSwitcher: () => setSwitcher(true),
      history: () => setHistory(true),
      askRestart: (agentId: string) => setRestartAsk(agentId),
      recent: new RecentSwitcher(setRecentView, (t) => c.go(t)),
    }),
    [c],
  );
  useViewKeys(c, active, acts);
  // "Close agent" from a terminal whose session has ended.
  useEffect(() => {
    const on = (e: Event) => {
      const f = findAgent(c.get().doc, String((e as CustomEvent).detail ?? ""));
      if (f) setClosing({ projectId: f.project.id, agent: f.agent });
    };
    window.addEventListener("vuvudazid:close-agent", on);
    return () => window.removeEventListener("vuvudazid:close-agent", on);
  }, [c]);

  // Started as the view commits, not after its first paint: the document
  // asked for early is usually here already.
  useLayoutEffect(() => {
    void c.start();
    return () => c.stop();
  }, [c]);

  const activeId = snap.view === "agent" ? snap.activeAgentId : null;
  // A pane shown for the first time is drawn beneath the one before, which
  // stays on top until the new one is ready, so the switch does not flash.
  const [heldOver, setHeldOver] = useState<string | null>(null);
  const keptRef = useRef(kept);
  keptRef.current = kept;
  const shownBefore = useRef(activeId);
  useLayoutEffect(() => {
    const prev = shownBefore.current;
    shownBefore.current = activeId;
    if (!activeId) return setHeldOver(null);
    const fresh = !keptRef.current.includes(activeId);
    setKept((k) => (k[0] === activeId ? k : [activeId, ...k.filter((x) => x !== activeId)].slice(0, KEPT_PANES)));
    if (!fresh || !prev || prev === activeId || isPlaceholder(activeId) || !keptRef.current.includes(prev)) return setHeldOver(null);
    setHeldOver(prev);
    const t = setTimeout(() => setHeldOver((h) => (h === prev ? null : h)), HOLD_OVER_MS);
    return () => clearTimeout(t);
  }, [activeId]);
  const paneReady = useCallback((id: string) => {
    if (id === shownBefore.current) setHeldOver(null);
  }, []);

  const found = useMemo(() => {
    const out = new Map<string, { project: Project; agent: Agent }>();
    for (const id of kept) {
      const f = findAgent(snap.doc, id);
      if (f) out.set(id, f);
    }
    return out;
  }, [kept, snap.doc]);

  const showWelcome = snap.view === "agent" && (!activeId || !findAgent(snap.doc, activeId));
  return (
    <section
      ref={viewRef}
      className="agents-view"
      aria-label="Agents"
      data-active={active ? "1" : "0"}
      data-initializing={snap.initializing ? "1" : "0"}
      data-sidebar-collapsed={side.collapsed ? "1" : "0"}
      style={{ "--vuvudazid-sidebar-width": `${side.width}px` } as React.CSSProperties}
    >
      <button type="button" className="sidebar-toggle icon" aria-label={side.collapsed ? "Show the sidebar" : "Hide the sidebar"} onClick={side.toggle}>
        ☰
      </button>
      {!side.collapsed && <Sidebar
        controller={c}
        snap={snap}
        closing={closeMarks}
        onRemoveAgent={(projectId, agent) => setClosing({ projectId, agent })}
        onRemoveProject={(p) => setClosingProject(p)}
      />}
      {!side.collapsed && <div className="sidebar-resize" role="separator" aria-orientation="vertical" aria-label="Resize the sidebar" onPointerDown={side.startDrag} />}
      <div className="pane-area">
        <UpdateBanner snap={snap} />
        <DropLayer appActive={active} agent={(activeId && findAgent(snap.doc, activeId)?.agent) || null} />
        <div className="panes">
          {snap.view === "overview" && <Overview snap={snap} c={c} onOpen={(id) => c.attach(id)} onCloseAgent={(projectId, agent) => setClosing({ projectId, agent })} />}
          {showWelcome && !snap.initializing && <Welcome onAdd={() => void c.pickAndAddProject()} />}
          {[...found.entries()].map(([id, f]) => {
            const on = id === activeId;
            return (
              <div key={id} className={on ? "pane on" : id === heldOver ? "pane held" : "pane"} inert={!on} aria-hidden={!on}>
                <PaneBoundary>
                  <AgentPane c={c} project={f.project} agent={f.agent} active={on && active} onReady={paneReady} />
                </PaneBoundary>
              </div>
            );
          })}
        </div>
        {snap.error && (
          <div className="error-banner" role="alert">
            <strong>Error</strong>
            <span>{snap.error}</span>
            <button type="button" aria-label="Dismiss error" onClick={() => c.clearError()}>
              ×
            </button>
          </div>
        )}
        <OrphanNotice doc={snap.doc} />
        <DocBanners />
        <SetupNotice />
      </div>
      {restartAsk && (
        <RestartBusyDialog
          onYes={() => {
            setRestartAsk(null);
            void c.restartAgent(restartAsk);
          }}
          onNo={() => setRestartAsk(null)}
        />
      )}
      {snap.mergeOffer && <MergeOfferDialog c={c} doc={snap.doc} offer={snap.mergeOffer} />}
      {snap.restartRequest && <RestartRequestDialog c={c} request={snap.restartRequest} />}
      {closing && (
        <AgentCloseDialog
          controller={c}
          projectId={closing.projectId}
          agent={closing.agent}
          onMark={(m) => setCloseMarks((x) => {
            const n = { ...x };
            if (m) n[closing.agent.id] = m;
            else delete n[closing.agent.id];
            return n;
          })}
          onClose={() => setClosing(null)}
        />
      )}
      {recentView?.shown && (
        <div className="dialog-backdrop">
          <ul role="listbox" aria-label="Recent" className="dialog recent">
            {recentView.entries.map((e, i) => (
              <li key={e.key} role="option" aria-selected={i === recentView.selected}>
                {e.label}
                {[e.project, e.status, e.harness, e.visited].filter(Boolean).map((t, k) => (
                  <span key={k} className="muted">{` · ${t}`}</span>
                ))}
              </li>
            ))}
          </ul>
        </div>
      )}
      {history && (
        <HistoryPalette
          controller={c}
          projectId={(snap.activeAgentId && findAgent(snap.doc, snap.activeAgentId)?.project.id) || null}
          onClose={() => setHistory(false)}
        />
      )}
      {switcher && <QuickSwitcher controller={c} snap={snap} onClose={() => setSwitcher(false)} />}
      {closingProject && <ProjectCloseDialog controller={c} project={closingProject} onClose={() => setClosingProject(null)} />}
      <ThisPcPanelHost projectCount={snap.doc.projects.length} onAddProject={() => void c.pickAndAddProject()} />
      <AddHostWizardHost controller={c} hosts={snap.doc.hosts ?? []} />
    </section>
  );
}
