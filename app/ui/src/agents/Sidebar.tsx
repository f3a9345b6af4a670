// The sidebar: "Add project", "Overview", then each project with its
// agents, their statuses and the actions on them.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { agents, errorText } from "../client/commands";
import { harnessName } from "../chat/harness";
import { refusalText } from "../client/refusals";
import { useShellTheme } from "../shell/providers";
import type { AgentsController, Snapshot } from "./controller";
import { closeRowText } from "./closeRules";
import { attentionCount } from "./overview";
import { BrowserProfileFor, defaultProfileName } from "./BrowserProfileFor";
import { dropAllowed, dropOrder, type DragRow } from "./dragOrder";
import "./overview.css";
import { type Agent, type Project, moveOne, statusLabel, statusWord, visibleAgents } from "./rules";
import { afterFirstFrame, rowOffsets, rowsFill, useRowHeights, useScrollBand, visibleRange } from "./windowing";
import { HarnessMark } from "../chat/HarnessMark";

const ADD_CHOICES: { kind: string; uiMode: string; text: string }[] = ([
  { kind: "claude", uiMode: "gui" },
  { kind: "codex", uiMode: "gui" },
  { kind: "muse", uiMode: "gui" },
  { kind: "claude", uiMode: "terminal" },
  { kind: "codex", uiMode: "terminal" },
] as const).map((c) => ({ ...c, text: `${harnessName(c.kind, "full")}${c.uiMode === "gui" ? " chat" : " in a terminal"}` }));

// Rows drawn beyond the visible part of the list, above and below.
const OVERSCAN_PX = 480;
// The space above each project (the margin of ".project" in the style sheet).
const GROUP_GAP_PX = 8;
const ROW_PX = 28;
const LINE_PX = 15;

type Props = {
  controller: AgentsController;
  snap: Snapshot;
  closing: Record<string, "checking" | "deleting" | "ready">;
  onRemoveAgent: (projectId: string, agent: Agent) => void;
  onRemoveProject: (project: Project) => void;
};

function useOutside(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const on = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("pointerdown", on, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("pointerdown", on, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [open, close]);
  return ref;
}

// One entry of a row's menu: choosing it closes the menu, then runs it.
interface MenuEntry {
  text: string;
  run: () => void;
  title?: string;
  hint?: { id: string; text: string };
}

function Menu({ label, items, className }: { label: string; items: MenuEntry[]; className?: string }) {
  const [open, setOpen] = useState(false);
  const close = () => setOpen(false);
  const ref = useOutside(open, close);
  return (
    <div className={`menu-wrap ${className ?? ""}`} ref={ref}>
      <button type="button" className="icon" aria-label={label} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {className === "add" ? "+" : "⋯"}
      </button>
      {open && (
        <div role="menu" className="menu" aria-label={label}>
          {items.map((it) => (
            <button
              key={it.text}
              type="button"
              role="menuitem"
              title={it.title}
              aria-label={it.hint ? it.text : undefined}
              aria-describedby={it.hint?.id}
              onClick={() => {
                close();
                it.run();
              }}
            >
              {it.text}
              {it.hint && (
                <span className="menu-hint muted" id={it.hint.id}>
                  {it.hint.text}
                </span>
              )}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function Sidebar({ controller, snap, closing, onRemoveAgent, onRemoveProject }: Props) {
  const { theme, toggleTheme } = useShellTheme();
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [editing, setEditing] = useState<string | null>(null);
  const [taskFor, setTaskFor] = useState<Project | null>(null);
  const [profileFor, setProfileFor] = useState<Project | null>(null);
  const [remoteFor, setRemoteFor] = useState<{ project: Project; picker: boolean } | null>(null);
  const doc = snap.doc;
  // The renameAgent chord: edit the agent's label in its row, opening its
  // project when folded.
  useEffect(() => {
    const on = (e: Event) => {
      const id = String((e as CustomEvent).detail ?? "");
      const p = doc.projects.find((x) => x.agents.some((a) => a.id === id));
      if (!p) return;
      setCollapsed((c) => (c[p.id] ? { ...c, [p.id]: false } : c));
      setEditing(`a:${id}`);
    };
    window.addEventListener("vuvudazid:rename-agent", on);
    return () => window.removeEventListener("vuvudazid:rename-agent", on);
  }, [doc]);
  const attention = attentionCount(doc.projects, snap.facts);
  const [drag, setDrag] = useState<DragRow | null>(null);
  const [dropAt, setDropAt] = useState<{ key: string; after: boolean } | null>(null);
  // A row dragged to a new place: projects among projects, agents within
  // their own project; the new order is kept as Alt+Up/Down keeps it.
  const dragProps = (row: DragRow) => {
    const key = `${row.kind}:${row.id}`;
    return {
      draggable: true,
      "data-drop": dropAt?.key === key ? (dropAt.after ? "after" : "before") : undefined,
      onDragStart: (e: React.DragEvent) => {
        e.stopPropagation();
        e.dataTransfer.effectAllowed = "move";
        e.dataTransfer.setData("text/plain", key);
        setDrag(row);
      },
      onDragOver: (e: React.DragEvent) => {
        if (!drag || !dropAllowed(drag, row)) return;
        e.preventDefault();
        e.stopPropagation();
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        const after = e.clientY > r.top + r.height / 2;
        if (dropAt?.key !== key || dropAt.after !== after) setDropAt({ key, after });
      },
      onDrop: (e: React.DragEvent) => {
        if (!drag || !dropAllowed(drag, row)) return;
        e.preventDefault();
        e.stopPropagation();
        const after = dropAt?.key === key ? dropAt.after : false;
        if (drag.kind === "p") {
          const next = dropOrder(doc.projects.map((x) => x.id), drag.id, row.id, after);
          if (next) void controller.reorderProjects(next);
        } else {
          const p = doc.projects.find((x) => x.id === drag.projectId);
          const next = p && dropOrder(visibleAgents(p).map((a) => a.id), drag.id, row.id, after);
          if (p && next) void controller.reorderAgents(p.id, next);
        }
        setDrag(null);
        setDropAt(null);
      },
      onDragEnd: () => {
        setDrag(null);
        setDropAt(null);
      },
    };
  };

  // One row focusable at a time; Up and Down move and open, Alt moves the row.
  const rows: { key: string; open: () => void; project?: Project; agent?: Agent }[] = [
    { key: "o", open: () => controller.showOverview() },
    ...doc.projects.flatMap((p) => [
      { key: `p:${p.id}`, open: () => {}, project: p },
      ...(collapsed[p.id] ? [] : visibleAgents(p).map((a) => ({ key: `a:${a.id}`, open: () => controller.attach(a.id), project: p, agent: a }))),
    ]),
  ];
  const currentKey = snap.view === "overview" ? "o" : snap.activeAgentId ? `a:${snap.activeAgentId}` : "o";
  const [focusKey, setFocusKey] = useState(currentKey);
  const focusIn = rows.some((r) => r.key === focusKey) ? focusKey : currentKey;
  const listRef = useRef<HTMLDivElement>(null);
  const projectsRef = useRef<HTMLDivElement>(null);
  // The first layout's sizes (the list's height, the rows', where the
  // projects begin) differ from the first render's guesses; while the rows
  // drawn fill the view, they are drawn with after the first frame, so the
  // load's first commit renders the list once.
  const drawn = useRef({ atStart: true, atEnd: true });
  const filled = useCallback(() => rowsFill(listRef.current, drawn.current.atStart, drawn.current.atEnd), []);
  const band = useScrollBand(listRef, 800, filled);
  const assumed = useRef(new Map<string, number>());
  const measured = useRowHeights(listRef, assumed, filled);
  const [base, setBase] = useState(70);
  // The first layout's place, while it waits for the first frame; null
  // once drawn with (and before the first layout).
  const baseSoon = useRef<number | null | undefined>(undefined);
  useLayoutEffect(() => {
    const mount = baseSoon.current === undefined;
    const t = projectsRef.current?.offsetTop;
    if (t === undefined || t === base || t === baseSoon.current) {
      if (mount) baseSoon.current = null;
      return;
    }
    if (mount && filled()) {
      baseSoon.current = t;
      afterFirstFrame(() => {
        if (baseSoon.current !== t) return;
        baseSoon.current = null;
        setBase(t);
      });
    } else {
      baseSoon.current = null;
      setBase(t);
    }
  });

  // The projects' rows as one list: only those near the visible part are
  // drawn, the rest stand as space of their measured (or estimated) height.
  type Item = { key: string; kind: "header" | "edit" | "agent" | "reopen"; project: Project; agent?: Agent; word?: string; group: number };
  const items: Item[] = [];
  const groupAt: number[] = [];
  doc.projects.forEach((p, gi) => {
    groupAt.push(items.length);
    items.push({ key: `p:${p.id}`, kind: "header", project: p, group: gi });
    if (editing === `p:${p.id}`) items.push({ key: `pe:${p.id}`, kind: "edit", project: p, group: gi });
    // A thread being reopened stands where its agent will: at the top.
    if (!collapsed[p.id]) for (const r of snap.reopening) if (r.projectId === p.id) items.push({ key: `r:${r.sessionId}`, kind: "reopen", project: p, group: gi });
    if (!collapsed[p.id]) for (const a of visibleAgents(p)) items.push({ key: `a:${a.id}`, kind: "agent", project: p, agent: a, word: statusWord(p.id, a, snap.facts), group: gi });
  });
  groupAt.push(items.length);
  // A row not measured yet is taken at the height of a measured one of its
  // kind (a header; an agent row of one line), else at the estimate.
  const lines = (it: Item) => (statusLabel(it.word!) || closing[it.agent!.id] ? 1 : 0) + (it.agent!.hostId ? 1 : 0);
  const seenHeader = items.find((it) => it.kind === "header" && measured.has(it.key));
  const seenRow = items.find((it) => it.kind === "agent" && measured.has(it.key) && lines(it) === 0);
  const headerPx = seenHeader ? measured.get(seenHeader.key)! : ROW_PX;
  const rowPx = seenRow ? measured.get(seenRow.key)! : ROW_PX;
  const guesses = new Map<string, number>();
  const offsets = rowOffsets(
    items.map((it) => {
      const h = measured.get(it.key);
      if (h !== undefined) return it.kind === "header" ? h + GROUP_GAP_PX : h;
      const g = it.kind === "header" ? headerPx : it.kind === "edit" || it.kind === "reopen" ? ROW_PX : rowPx + lines(it) * LINE_PX;
      guesses.set(it.key, g);
      return it.kind === "header" ? g + GROUP_GAP_PX : g;
    }),
  );
  assumed.current = guesses;
  const [start, end] = visibleRange(offsets, band.top - base, band.height, OVERSCAN_PX);
  drawn.current = { atStart: start === 0, atEnd: end === items.length };
  const agentRows = items.reduce((n, it) => n + (it.kind === "agent" ? 1 : 0), 0);
  // The one row Tab reaches: the focused row while it is drawn, else the
  // overview row, which always is.
  const tabKey = focusIn === "o" || items.slice(start, end).some((it) => it.key === focusIn) ? focusIn : "o";

  // A row about to be focused is brought into view first, so it is drawn.
  const reveal = (k: string) => {
    const i = items.findIndex((it) => it.key === k);
    if (i < 0) return;
    const top = base + offsets[i] + (items[i].kind === "header" ? GROUP_GAP_PX : 0);
    const bottom = base + offsets[i + 1];
    if (top < band.top) band.scrollTo(top);
    else if (bottom > band.top + band.height) band.scrollTo(bottom - band.height);
  };
  const focusRow = (k: string) => {
    setFocusKey(k);
    reveal(k);
    let tries = 3;
    const go = () => {
      const el = listRef.current?.querySelector(`[data-row="${CSS.escape(k)}"]`) as HTMLElement | null;
      if (el) el.focus();
      else if (--tries > 0) requestAnimationFrame(go);
    };
    requestAnimationFrame(go);
  };
  const onKey = (e: ReactKeyboardEvent) => {
    if ((e.target as HTMLElement).closest("input,[role=menu]")) return;
    // A row that gets the focus (a click, Tab) becomes the focused row; keys
    // move from the row last moved to, whose element gets the focus a frame later.
    const i = rows.findIndex((r) => r.key === focusIn);
    if (i < 0) return;
    const row = rows[i];
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      const delta = e.key === "ArrowUp" ? -1 : 1;
      if (e.altKey) {
        if (row.agent && row.project) {
          const ids = visibleAgents(row.project).map((a) => a.id);
          const next = moveOne(ids, row.agent.id, delta);
          if (next) void controller.reorderAgents(row.project.id, next);
        } else if (row.project) {
          const next = moveOne(doc.projects.map((p) => p.id), row.project.id, delta);
          if (next) void controller.reorderProjects(next);
        }
        focusRow(row.key);
        return;
      }
      const j = i + delta;
      if (j < 0 || j >= rows.length) return;
      focusRow(rows[j].key);
      rows[j].open();
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && row.project && !row.agent) {
      e.preventDefault();
      setCollapsed((c) => ({ ...c, [row.project!.id]: e.key === "ArrowLeft" }));
    }
  };

  const renderHeader = (p: Project) => {
    const missing = p.available === false;
    const name = p.name + (missing ? " (folder missing)" : "");
    return (
      <div className="project-header" key={`p:${p.id}`} data-vkey={`p:${p.id}`} {...dragProps({ kind: "p", id: p.id, projectId: p.id })}>
        <button
          type="button"
          className="row project-row"
          data-row={`p:${p.id}`}
          tabIndex={tabKey === `p:${p.id}` ? 0 : -1}
          onFocus={() => setFocusKey(`p:${p.id}`)}
          aria-expanded={!collapsed[p.id]}
          title={missing ? "This project's folder is missing — pick its new location" : p.path}
          onClick={() => setCollapsed((c) => ({ ...c, [p.id]: !c[p.id] }))}
        >
          {name}
        </button>
        <Menu
          label={`Add agent to ${p.name}`}
          className="add"
          items={[
            ...ADD_CHOICES.map((c) => ({ text: c.text, run: () => void controller.addAgent(p.id, c.kind, c.uiMode) })),
            { text: `Add a remote agent to ${p.name}`, run: () => setRemoteFor({ project: p, picker: false }) },
          ]}
        />
        <button
          type="button"
          className="icon"
          aria-label={(doc.hosts?.length ?? 0) > 0 ? `Remote hosts for ${p.name}` : `Add a remote host to run agents for ${p.name}`}
          title={(doc.hosts?.length ?? 0) > 0 ? `Remote hosts for ${p.name}` : `Add a remote host to run agents for ${p.name}`}
          onClick={() => setRemoteFor({ project: p, picker: true })}
        >
          ⇅
        </button>
        <Menu
          label={`More actions for ${p.name}`}
          items={[
            {
              text: "Rename…",
              run: () => setEditing(`p:${p.id}`),
              title: `Rename project ${p.name} (renames its folder)`,
              hint: { id: `rename-hint-${p.id}`, text: "Renames the project's folder on disk too" },
            },
            { text: `Locate the folder for ${p.name}`, run: () => void controller.locateFolder(p.id) },
            { text: "New task", run: () => setTaskFor(p) },
            {
              text: "Browser profile for new threads…",
              run: () => setProfileFor(p),
              title: `Default browser profile: ${defaultProfileName(p, Array.isArray(doc.browserProfiles) ? (doc.browserProfiles as { id: string; name: string }[]) : [])}`,
            },
            { text: "Remove", run: () => onRemoveProject(p) },
          ]}
        />
      </div>
    );
  };
  const renderEdit = (p: Project) => (
    <div key={`pe:${p.id}`} data-vkey={`pe:${p.id}`}>
      <InlineEdit
        label={`Rename project ${p.name}`}
        value={p.name}
        onDone={(v) => {
          setEditing(null);
          if (v !== null) void controller.renameProject(p.id, v);
        }}
      />
    </div>
  );
  const renderAgent = (p: Project, a: Agent, word: string) => {
    const current = snap.view === "agent" && snap.activeAgentId === a.id;
    // Once in front, a waiting review is on screen: the row needs no hint.
    const cl = closing[a.id] === "ready" && current ? undefined : closing[a.id];
    const label = cl ? closeRowText(a.label, cl) : statusLabel(word);
    const host = a.hostId ? doc.hosts?.find((h) => h.id === a.hostId) : undefined;
    return (
      <div className={`agent-row${current ? " current" : ""}`} key={a.id} data-vkey={`a:${a.id}`} data-status={word} {...dragProps({ kind: "a", id: a.id, projectId: p.id })}>
        {editing === `a:${a.id}` ? (
          <InlineEdit
            label={`Rename ${a.label}`}
            value={a.label}
            onDone={(v) => {
              setEditing(null);
              if (v !== null) void controller.renameAgent(p.id, a.id, v);
            }}
          />
        ) : (
          <button
            type="button"
            className="row agent"
            data-row={`a:${a.id}`}
            tabIndex={tabKey === `a:${a.id}` ? 0 : -1}
            onFocus={() => setFocusKey(`a:${a.id}`)}
            aria-current={current ? "page" : undefined}
            onClick={() => controller.attach(a.id)}
            onDoubleClick={() => setEditing(`a:${a.id}`)}
          >
            <HarnessMark kind={a.kind} working={word === "busy"} title={harnessName(a.kind, "full")} />
            <span className="agent-label">{a.label}</span>
            {label && <span className="status">{label}</span>}
            {host && (
              <span className="remote" title={`Runs on remote host ${host.label}`}>
                {`Remote: ${host.label}`}
              </span>
            )}
          </button>
        )}
        <Menu
          label={`Actions for ${a.label}`}
          items={[
            { text: `Rename ${a.label}`, run: () => setEditing(`a:${a.id}`) },
            {
              text: a.important ? `Unmark ${a.label} as important` : `Mark ${a.label} as important`,
              run: () => void controller.setImportant(p.id, a.id, !a.important),
            },
            { text: `Remove ${a.label}`, run: () => onRemoveAgent(p.id, a) },
          ]}
        />
      </div>
    );
  };
  const renderReopen = (key: string) => (
    <div className="agent-row reopening" key={key} data-vkey={key} role="status">
      <span className="row agent muted">Reopening…</span>
    </div>
  );
  const renderItem = (it: Item) =>
    it.kind === "header"
      ? renderHeader(it.project)
      : it.kind === "edit"
        ? renderEdit(it.project)
        : it.kind === "reopen"
          ? renderReopen(it.key)
          : renderAgent(it.project, it.agent!, it.word!);
  // Groups with a drawn row are drawn with space for the rows left out;
  // groups with none are space only.
  const groups: React.ReactNode[] = [];
  let gap = 0;
  doc.projects.forEach((p, gi) => {
    const s0 = groupAt[gi];
    const e0 = groupAt[gi + 1];
    if (e0 <= start || s0 >= end) {
      gap += offsets[e0] - offsets[s0];
      return;
    }
    if (gap > 0) groups.push(<div key={`gap:${p.id}`} className="sidebar-gap" aria-hidden="true" style={{ height: gap }} />);
    gap = 0;
    const a = Math.max(s0, start);
    const b = Math.min(e0, end);
    const above = a > s0 ? offsets[a] - offsets[s0] - GROUP_GAP_PX : 0;
    const below = offsets[e0] - offsets[b];
    groups.push(
      <div className="project" key={p.id} role="group" aria-label={p.name}>
        {above > 0 && <div className="sidebar-gap" aria-hidden="true" style={{ height: above }} />}
        {items.slice(a, b).map(renderItem)}
        {below > 0 && <div className="sidebar-gap" aria-hidden="true" style={{ height: below }} />}
      </div>,
    );
  });
  if (gap > 0) groups.push(<div key="gap:end" className="sidebar-gap" aria-hidden="true" style={{ height: gap }} />);

  return (
    <nav className="sidebar" aria-label="Projects" data-agent-rows={agentRows} onKeyDown={onKey}>
      <div className="drag titlebar" />
      <div className="sidebar-rows" ref={listRef}>
        <button type="button" className="row add-project" onClick={() => void controller.pickAndAddProject()} tabIndex={-1}>
          Add project
        </button>
        <button
          type="button"
          className="row overview-row"
          data-row="o"
          tabIndex={tabKey === "o" ? 0 : -1}
          onFocus={() => setFocusKey("o")}
          aria-current={snap.view === "overview" ? "page" : undefined}
          onClick={() => controller.showOverview()}
        >
          Overview
          {attention > 0 && <span className="count" aria-label={`${attention} need attention`}>{attention}</span>}
        </button>
        {doc.projects.length === 0 && !snap.initializing && <p className="empty">No projects yet.</p>}
        {/* Never shorter than the rows' offsets say, even for a moment: while
            a commit swaps the drawn rows, a layout read between its steps
            would otherwise see the list short and pull the scroll position
            back (a scroll to the end landed rows above it). */}
        <div className="sidebar-projects" ref={projectsRef} style={{ minHeight: offsets[offsets.length - 1] }}>
          {groups}
        </div>
      </div>
      {taskFor && <NewTask project={taskFor} controller={controller} onClose={() => setTaskFor(null)} />}
      {profileFor && <BrowserProfileFor project={doc.projects.find((x) => x.id === profileFor.id) ?? profileFor} controller={controller} onClose={() => setProfileFor(null)} />}
      {remoteFor && (
        <RemoteAgent
          project={remoteFor.project}
          title={
            !remoteFor.picker
              ? `Add a remote agent to ${remoteFor.project.name}`
              : (doc.hosts?.length ?? 0) > 0
                ? `Remote hosts for ${remoteFor.project.name}`
                : `Add a remote host to run agents for ${remoteFor.project.name}`
          }
          controller={controller}
          onClose={() => setRemoteFor(null)}
        />
      )}
      <button type="button" className="theme-toggle" onClick={toggleTheme}>
        {theme === "dark" ? "Switch to light mode" : "Switch to dark mode"}
      </button>
    </nav>
  );
}

function InlineEdit({ label, value, onDone }: { label: string; value: string; onDone: (v: string | null) => void }) {
  const [v, setV] = useState(value);
  const done = useRef(false);
  const finish = (x: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(x);
  };
  return (
    <input
      className="inline-edit"
      aria-label={label}
      autoFocus
      value={v}
      onChange={(e) => setV(e.target.value)}
      onBlur={() => finish(v)}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === "Tab") {
          e.preventDefault();
          finish(v);
        } else if (e.key === "Escape") {
          e.preventDefault();
          finish(null);
        }
      }}
    />
  );
}

// A new task in one project: a title and details.
function NewTask({ project, controller, onClose }: { project: Project; controller: AgentsController; onClose: () => void }) {
  const [title, setTitle] = useState("");
  const [details, setDetails] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const save = async () => {
    const code = await controller.addTask(project.id, title, details);
    if (code === null) onClose();
    else if (code === "empty") setNote("Give the task a title.");
    else onClose();
  };
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-label={`New task in ${project.name}`} className="dialog">
        <h2>{`New task in ${project.name}`}</h2>
        <input aria-label="Task title" autoFocus value={title} onChange={(e) => setTitle(e.target.value)} onKeyDown={(e) => e.key === "Escape" && onClose()} />
        <textarea aria-label="Task details" rows={4} value={details} onChange={(e) => setDetails(e.target.value)} />
        {note && (
          <p className="muted" role="status">
            {note}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" onClick={() => void save()}>
            Add task
          </button>
        </div>
      </div>
    </div>
  );
}

// Where a new agent runs: one of the registered SSH hosts. A host not set
// up yet resumes its setup; "Add a remote host" registers another.
function RemoteAgent({ project, title, controller, onClose }: { project: Project; title: string; controller: AgentsController; onClose: () => void }) {
  useEffect(() => {
    const esc = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", esc);
    return () => window.removeEventListener("keydown", esc);
  }, [onClose]);
  const wizard = (host?: unknown) => {
    onClose();
    window.dispatchEvent(new CustomEvent("agents:open-add-host", { detail: host ? { host } : {} }));
  };
  const [hosts, setHosts] = useState<{ id: string; label: string; provisioned?: boolean }[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [listed, setListed] = useState(false);
  useEffect(() => {
    let on = true;
    agents("host_list").then(
      (v) => {
        if (!on) return;
        setListed(true);
        setHosts(Array.isArray(v) ? (v as { id: string; label: string; provisioned?: boolean }[]) : []);
      },
      (e) => {
        if (!on) return;
        setHosts([]);
        setNote(`Couldn't list the remote hosts: ${errorText(e)}`);
      },
    );
    return () => {
      on = false;
    };
    // the hosts are read once per opening
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const add = async (hostId: string) => {
    try {
      await controller.addRemoteAgent(project.id, hostId);
      onClose();
    } catch (e) {
      setNote(`Failed to add remote agent: ${refusalText(errorText(e))}`);
    }
  };
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-label={title} className="dialog">
        <h2>{title}</h2>
        {hosts?.map((h) =>
            h.provisioned === false ? (
              <button key={h.id} type="button" aria-label={`Finish setup of ${h.label}`} onClick={() => wizard(h)}>
                {`${h.label} — Finish setup`}
              </button>
            ) : (
              <button key={h.id} type="button" aria-label={`Run a new agent on ${h.label}`} onClick={() => void add(h.id)}>
                {h.label}
              </button>
            ),
          )}
        {note && <p className="muted">{note}</p>}
        <div className="dialog-actions">
          {listed && (
            <button type="button" onClick={() => wizard()}>
              Add a remote host
            </button>
          )}
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
