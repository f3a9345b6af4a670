// The agents view: the sidebar of projects and agents, and one pane at a
// time (overview, welcome, a chat agent or a terminal agent).
import { lazy, Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { agents } from "../client/commands";
import { AgentsController } from "./controller";
import { type Agent, type Project, findAgent, isChat, isPlaceholder, visibleAgents } from "./rules";
import { Sidebar } from "./Sidebar";
import { TerminalSlot } from "./TerminalSlot";
import { UpdateBanner } from "./UpdateBanner";
import { AgentCloseDialog, ProjectCloseDialog } from "./CloseReview";
import { useViewKeys } from "./keys";
import { PaneBoundary } from "./PaneBoundary";
import { QuickSwitcher } from "./QuickSwitcher";

const ChatPane = lazy(() => import("../chat/ChatPane").then((m) => ({ default: m.ChatPane })));

export const KEPT_PANES = 6;
const NUDGE_KEY = "quorrin:localClaudeNudgeDismissed";

let shared: AgentsController | null = null;
function controller(): AgentsController {
  return (shared ??= new AgentsController());
}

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

function Overview({ projects, onOpen }: { projects: Project[]; onOpen: (id: string) => void }) {
  return (
    <section className="overview" aria-label="Overview">
      <h1>Overview</h1>
      {projects.map((p) => (
        <div key={p.id} className="overview-project">
          <h2>{p.name}</h2>
          <ul>
            {visibleAgents(p).map((a) => (
              <li key={a.id}>
                <button type="button" onClick={() => onOpen(a.id)}>
                  {a.label}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

function AgentPane({ c, project, agent, active }: { c: AgentsController; project: Project; agent: Agent; active: boolean }) {
  if (isPlaceholder(agent.id))
    return (
      <section className="pane-starting" aria-label={agent.label}>
        <p>Starting a new thread…</p>
      </section>
    );
  if (!isChat(agent)) return <TerminalSlot agent={agent} />;
  return (
    <Suspense fallback={null}>
      <ChatPane controller={c} project={project} agent={agent} active={active} />
    </Suspense>
  );
}

export default function AgentsRoot({ active }: { active: boolean }) {
  const c = controller();
  const snap = useSyncExternalStore(
    (f) => c.subscribe(f),
    () => c.get(),
  );
  const [kept, setKept] = useState<string[]>([]);
  const [closing, setClosing] = useState<{ projectId: string; agent: Agent } | null>(null);
  const [closingProject, setClosingProject] = useState<Project | null>(null);
  const [switcher, setSwitcher] = useState(false);
  const [closeMarks, setCloseMarks] = useState<Record<string, "checking" | "deleting" | "ready">>({});
  useWindowBlurMark();
  const acts = useMemo(
    () => ({
      closeActive: () => {
        const id = c.get().activeAgentId;
        const f = id ? findAgent(c.get().doc, id) : null;
        if (f) setClosing({ projectId: f.project.id, agent: f.agent });
      },
      quickSwitcher: () => setSwitcher(true),
    }),
    [c],
  );
  useViewKeys(c, active, acts);

  useEffect(() => {
    void c.start();
    return () => c.stop();
  }, [c]);

  const activeId = snap.view === "agent" ? snap.activeAgentId : null;
  useEffect(() => {
    if (!activeId) return;
    setKept((k) => [activeId, ...k.filter((x) => x !== activeId)].slice(0, KEPT_PANES));
  }, [activeId]);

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
    <section className="agents-view" aria-label="Agents" data-active={active ? "1" : "0"} data-initializing={snap.initializing ? "1" : "0"}>
      <Sidebar
        controller={c}
        snap={snap}
        closing={closeMarks}
        onRemoveAgent={(projectId, agent) => setClosing({ projectId, agent })}
        onRemoveProject={(p) => setClosingProject(p)}
      />
      <div className="pane-area">
        <UpdateBanner snap={snap} />
        <div className="panes">
          {snap.view === "overview" && <Overview projects={snap.doc.projects} onOpen={(id) => c.attach(id)} />}
          {showWelcome && !snap.initializing && <Welcome onAdd={() => void c.pickAndAddProject()} />}
          {[...found.entries()].map(([id, f]) => {
            const on = id === activeId;
            return (
              <div key={id} className={on ? "pane on" : "pane"} inert={!on} aria-hidden={!on}>
                <PaneBoundary>
                  <AgentPane c={c} project={f.project} agent={f.agent} active={on && active} />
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
        <SetupNotice />
      </div>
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
      {switcher && <QuickSwitcher controller={c} snap={snap} onClose={() => setSwitcher(false)} />}
      {closingProject && <ProjectCloseDialog controller={c} project={closingProject} onClose={() => setClosingProject(null)} />}
    </section>
  );
}
