// The overview's task column (add, edit, delete, reorder, assign, start an
// agent) and its disk usage list.
//
// Task pictures show as thumbnails in the task editor, read back from the
// attachments folder with `read_task_image` (its path checks are the
// plugin's).
//
// The overview's tasks (`agents/OverviewParts.tsx`, rules in
// `agents/overview.ts`, the terminal paste in `agents/taskPaste.ts`): add (to
// the scope's project or the pool), edit, delete after a confirmation, move
// up and down (orders across projects and pool), assign a pool task; "Start
// agent" adds an agent labelled by the task, first in its project, links them
// (`task_start`), and gives a chat agent the details without image markers as
// its draft (and the task's existing images as attachments), a terminal agent
// the text pasted once its prompt shows (at most 15 s). Disk usage reads
// `disk_usage_list` on opening and on
// "disk:usage-updated"/"gc:evict-complete". Leftover clones
// (`agents/Orphans.tsx`) are listed from `orphan_clones_list` and removed
// after a fresh `orphan_close_assessment`. Sidebar rows can be dragged
// (`agents/dragOrder.ts`): projects among projects, agents only within their
// project. `bench/ui_agents_bench` loads 50 projects of 20 agents against a
// plain page of the same labels and times switches to kept and new panes.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { agents, errorText, saveTaskImage, toBytes } from "../client/commands";
import { subscribe } from "../client/listen";
import { refusalText } from "../client/refusals";
import type { AgentsController } from "./controller";
import { CAPTURE_TASK } from "./keys";
import { claimDrops, isImagePath } from "../chat/drops";
import { formatBytes, reorderedIds, usageInScope, type Scope, type Task, type UsageRow } from "./overview";
import type { Project } from "./rules";
import "./overview.css";

type TaskImage = { n: number; path: string };

// A picture as PNG bytes: a PNG as it is, anything else drawn through a canvas.
async function pngBytes(f: File): Promise<Uint8Array> {
  if (f.type === "image/png") return new Uint8Array(await f.arrayBuffer());
  const bmp = await createImageBitmap(f);
  const c = document.createElement("canvas");
  c.width = bmp.width;
  c.height = bmp.height;
  c.getContext("2d")!.drawImage(bmp, 0, 0);
  const blob = await new Promise<Blob | null>((r) => c.toBlob(r, "image/png"));
  if (!blob) throw new Error("the picture could not be converted");
  return new Uint8Array(await blob.arrayBuffer());
}

// A saved task picture, read back from the attachments folder and shown
// small; one that can no longer be read keeps its name only.
function TaskThumb({ image }: { image: TaskImage }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let on = true;
    let made: string | null = null;
    agents("read_task_image", { path: image.path }).then(
      (v) => {
        if (!on) return;
        made = URL.createObjectURL(new Blob([toBytes(v) as BlobPart], { type: "image/png" }));
        setUrl(made);
      },
      () => on && setFailed(true),
    );
    return () => {
      on = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [image.path]);
  if (url) return <img className="task-thumb" src={url} alt={`Image #${image.n}`} />;
  return <span className="task-thumb missing" aria-hidden="true" title={failed ? "This picture can't be read any more" : undefined} />;
}

function TaskEditor({ task, onSave, onClose }: { task: Task; onSave: (title: string, details: string, images: TaskImage[]) => void; onClose: () => void }) {
  const [title, setTitle] = useState(task.title);
  const [details, setDetails] = useState(task.details ?? "");
  const first = (task as { attachments?: TaskImage[] }).attachments ?? [];
  const [images, setImagesState] = useState<TaskImage[]>(first);
  const imagesRef = useRef(images);
  const setImages = (xs: TaskImage[]) => {
    imagesRef.current = xs;
    setImagesState(xs);
  };
  const [imgError, setImgError] = useState<string | null>(null);
  const added = useRef<string[]>([]);
  const area = useRef<HTMLTextAreaElement>(null);
  const addImages = async (files: File[]) => addSaved(files.map((f) => async () => pngBytes(f)));
  const addSaved = async (sources: (() => Promise<Uint8Array>)[]) => {
    for (const bytes of sources) {
      try {
        const path = await saveTaskImage(await bytes());
        added.current.push(path);
        const n = Math.max(0, ...imagesRef.current.map((x) => x.n)) + 1;
        setImages([...imagesRef.current, { n, path }]);
        const el = area.current;
        const marker = `[Image #${n}]`;
        setDetails((d) => {
          const at = el && document.activeElement === el ? el.selectionStart : d.length;
          return d.slice(0, at) + marker + d.slice(at);
        });
      } catch (e) {
        setImgError(`Couldn't add the picture: ${errorText(e)}`);
      }
    }
  };
  // Pictures dropped on the window while the editor is open come here, read
  // (and scaled when large) by the native side; other files are not task
  // images.
  const addSavedRef = useRef(addSaved);
  addSavedRef.current = addSaved;
  useEffect(
    () =>
      claimDrops((paths) => {
        const pics = paths.filter(isImagePath);
        if (pics.length < paths.length) setImgError("Only pictures can be added to a task.");
        void addSavedRef.current(pics.map((p) => async () => toBytes((await agents("read_dropped_image", { localPath: p })).bytes)));
      }),
    [],
  );
  // Pictures saved in this editor and not kept are deleted again.
  const drop = (paths: string[]) => paths.length && void agents("delete_task_images", { paths }).catch(() => {});
  const cancel = () => {
    drop(added.current);
    onClose();
  };
  return (
    <div className="dialog-backdrop">
      <form
        role="dialog"
        aria-modal="true"
        aria-label="Edit task"
        className="dialog"
        onSubmit={(e) => {
          e.preventDefault();
          // Pictures saved here and taken out again go now; those the task
          // had go with the saved task (the engine deletes them once the
          // document no longer names them).
          const kept = new Set(images.map((i) => i.path));
          drop(added.current.filter((p) => !kept.has(p)));
          onSave(title, details, images);
        }}
        onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), cancel())}
      >
        <h2>Edit task</h2>
        <input aria-label="Task title" value={title} autoFocus onChange={(e) => setTitle(e.target.value)} />
        <textarea
          ref={area}
          aria-label="Task details"
          rows={5}
          value={details}
          onChange={(e) => setDetails(e.target.value)}
          onPaste={(e) => {
            const files = Array.from(e.clipboardData?.files ?? []).filter((f) => f.type.startsWith("image/"));
            if (files.length) (e.preventDefault(), void addImages(files));
          }}
          onDrop={(e) => {
            const files = Array.from(e.dataTransfer?.files ?? []).filter((f) => f.type.startsWith("image/"));
            if (files.length) (e.preventDefault(), void addImages(files));
          }}
        />
        {images.length > 0 && (
          <ul className="task-images" aria-label="Task images">
            {images.map((i) => (
              <li key={i.path}>
                <TaskThumb image={i} />
                <span>{`Image #${i.n}`}</span>
                <button type="button" aria-label={`Remove image #${i.n}`} onClick={() => {
                    setImages(imagesRef.current.filter((x) => x !== i));
                    setDetails((d) => d.split(`[Image #${i.n}]`).join(""));
                  }}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        {imgError && <p role="alert">{imgError}</p>}
        <div className="dialog-actions">
          <button type="button" onClick={cancel}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={title.trim() === ""}>
            Save
          </button>
        </div>
      </form>
    </div>
  );
}

function ConfirmDelete({ onYes, onNo }: { onYes: () => void; onNo: () => void }) {
  return (
    <div className="dialog-backdrop">
      <div role="alertdialog" aria-modal="true" aria-label="Delete task?" className="dialog" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onNo())}>
        <h2>Delete task?</h2>
        <p>This removes the task. It can't be undone.</p>
        <div className="dialog-actions">
          <button type="button" onClick={onNo} autoFocus>
            Cancel
          </button>
          <button type="button" className="danger" onClick={onYes}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

export function TaskColumn({ tasks, projects, scope, c }: { tasks: Task[]; projects: Project[]; scope: Scope; c: AgentsController }) {
  const [editing, setEditing] = useState<Task | null>(null);
  const [deleting, setDeleting] = useState<Task | null>(null);
  const [title, setTitle] = useState("");
  const [focus, setFocus] = useState(0);
  const cards = useRef<(HTMLElement | null)[]>([]);
  const ids = tasks.map((t) => t.id);
  const move = (i: number, to: number) => {
    const next = reorderedIds(ids, i, to);
    if (next !== ids) void c.reorderTasks(next);
  };
  const start = (t: Task) => t.projectId && (t.status ?? "todo") === "todo" && void c.startFromTask(t);
  const onKey = (e: KeyboardEvent<HTMLElement>) => {
    const el = e.target as HTMLElement;
    if (el.closest("input,textarea,select")) return;
    const i = Math.min(focus, tasks.length - 1);
    const t = tasks[i];
    const go = (n: number) => {
      const k = Math.max(0, Math.min(tasks.length - 1, n));
      setFocus(k);
      cards.current[k]?.focus();
    };
    if (e.key === "j" || e.key === "ArrowDown") go(i + 1);
    else if (e.key === "k" || e.key === "ArrowUp") go(i - 1);
    else if (!t) return;
    else if (e.key === "e") setEditing(t);
    else if (e.key === "Backspace") setDeleting(t);
    else if (e.key === "w" || ((e.key === "Enter" || e.key === " ") && el.classList.contains("task-card"))) start(t);
    else return;
    e.preventDefault();
  };
  const addTo = typeof scope === "object" ? scope.project : null;
  const titleField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const capture = () => titleField.current?.focus();
    window.addEventListener(CAPTURE_TASK, capture);
    return () => window.removeEventListener(CAPTURE_TASK, capture);
  }, []);
  return (
    <section className="column" aria-label="Tasks" onKeyDown={onKey}>
      <h2>{`Tasks (${tasks.length})`}</h2>
      <form
        className="task-add"
        onSubmit={async (e) => {
          e.preventDefault();
          if ((await c.addTask(addTo, title, "")) === null) setTitle("");
        }}
      >
        <input ref={titleField} aria-label="New task title" placeholder={addTo ? "New task" : "New task (no project)"} value={title} onChange={(e) => setTitle(e.target.value)} />
        <button type="submit" disabled={title.trim() === ""}>
          Add task
        </button>
      </form>
      {tasks.map((t, i) => (
        <div
          key={t.id}
          ref={(el) => {
            cards.current[i] = el;
          }}
          className="card task-card"
          role="group"
          aria-label={t.title}
          tabIndex={i === Math.min(focus, tasks.length - 1) ? 0 : -1}
          onFocus={() => setFocus(i)}
        >
          <strong>{t.title}</strong>
          {t.details && <p className="muted task-details">{t.details}</p>}
          <span className="muted">{t.projectId ? projects.find((p) => p.id === t.projectId)?.name ?? "" : "No project"}</span>
          <div className="task-actions">
            {t.projectId ? (
              <button type="button" onClick={() => start(t)}>
                Start agent
              </button>
            ) : (
              <select
                aria-label="Assign this task to a project"
                value=""
                onChange={(e) => e.target.value && void c.assignTask(t, e.target.value)}
              >
                <option value="">Assign project…</option>
                {projects.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            )}
            <button type="button" onClick={() => setEditing(t)}>
              Edit
            </button>
            <button type="button" aria-label={`Move ${t.title} up`} disabled={i === 0} onClick={() => move(i, i - 1)}>
              ↑
            </button>
            <button type="button" aria-label={`Move ${t.title} down`} disabled={i === tasks.length - 1} onClick={() => move(i, i + 1)}>
              ↓
            </button>
            <button type="button" onClick={() => setDeleting(t)}>
              Delete
            </button>
          </div>
        </div>
      ))}
      {editing && (
        <TaskEditor
          task={editing}
          onClose={() => setEditing(null)}
          onSave={(ti, d, imgs) => {
            setEditing(null);
            void c.updateTask(editing, ti, d, imgs);
          }}
        />
      )}
      {deleting && (
        <ConfirmDelete
          onNo={() => setDeleting(null)}
          onYes={() => {
            setDeleting(null);
            void c.removeTask(deleting);
          }}
        />
      )}
    </section>
  );
}

export function DiskUsage({ projects, scope }: { projects: Project[]; scope: Scope }) {
  const [rows, setRows] = useState<UsageRow[] | null>(null);
  const [reclaiming, setReclaiming] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);
  const read = useCallback(() => {
    agents("disk_usage_list").then(
      (r) => setRows(Array.isArray(r) ? r : []),
      // Said, so that a list that could not be read is not taken for one
      // with no clones in it.
      (e) => setError(`Couldn't read disk usage: ${refusalText(errorText(e))}`),
    );
  }, []);
  useEffect(() => {
    read();
    const a = subscribe("disk:usage-updated", read);
    const b = subscribe("gc:evict-complete", read);
    return () => (a.unlisten(), b.unlisten());
  }, [read]);
  const reclaim = async (agentId: string) => {
    if (reclaiming[agentId]) return;
    setReclaiming((x) => ({ ...x, [agentId]: true }));
    setError(null);
    try {
      await agents("agent_reclaim_caches", { agentId });
    } catch (e) {
      setError(`Couldn't reclaim build caches: ${refusalText(errorText(e))}`);
    } finally {
      setReclaiming((x) => ({ ...x, [agentId]: false }));
      read();
    }
  };
  const shown = rows ? usageInScope(rows, projects, scope) : [];
  return (
    <section className="disk-usage" aria-label="Disk usage">
      <h2>Disk usage</h2>
      {error && <p className="muted" role="status">{error}</p>}
      <ul>
        {shown.map(({ row, agent, project }) => (
          <li key={row.agentId}>
            <span>{agent.label}</span>
            <span className="muted">{` · ${project.name}`}</span>
            <span className="size" title={`${formatBytes(row.divergedBytes)} of work, ${formatBytes(row.cacheBytes)} of build caches`}>
              {formatBytes(row.divergedBytes + row.cacheBytes)}
            </span>
            <button type="button" disabled={!!reclaiming[row.agentId]} onClick={() => void reclaim(row.agentId)} aria-label={`Reclaim build caches of ${agent.label}`}>
              {reclaiming[row.agentId] ? "Reclaiming…" : "Reclaim"}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
