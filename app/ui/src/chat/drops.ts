// Files dropped on the window and pictures pasted into a composer: the
// rules, apart from React. The shell tells the page the dropped paths
// ("shell:drag-drop"); a chat agent gets them attached to its composer, a
// terminal agent gets them typed into its terminal.
//
// Dropped files and pasted pictures (`chat/drops.ts`, `chat/DropLayer.tsx`,
// `chat/attachments.tsx`): a page's own drop carries no paths, so the shell
// tells the page itself ("shell:drag-drop" with enter/over/drop/leave and the
// paths; `platform/shell/drag_drop.h`). The stand-in has no native drag
// source; `QUORRIN_TEST_DROP` names a file whose JSON lines the shell turns
// into those events, which is how tests drop files from outside the page. A
// drop goes to the agent in front while the Agents app is: a chat agent's
// composer gets the paths (pictures through `attach_dropped_image`, scaled
// and uploaded into the clone, shown as pending until the engine's "uploaded"
// receipt names the same upload id; other files of an agent on this PC by
// their path), handed over when its pane mounts later; a terminal agent gets
// them typed as one bracketed paste, shell-quoted, a name holding a control
// character (C0, DEL, C1) in `$'…'` with each such character as `\xHH`
// escapes of its bytes, so none reaches the terminal raw (an SSH host's agent
// only its pictures, copied there with `upload_remote_paste_file`). Pictures
// pasted into the composer or dropped from the page's own drag go up as bytes
// (`gui_upload`). The window never opens a dragged file.

export const DRAG_DROP_EVENT = "shell:drag-drop";
// A preview whose upload never answered is given up on after this long.
export const PENDING_PREVIEW_MS = 120_000;

export type DragDrop = { type: "enter" | "over" | "drop" | "leave"; paths: string[]; position: { x: number; y: number } };

// The shell's event, checked: anything else is not a drag.
export function parseDragDrop(v: unknown): DragDrop | null {
  if (!v || typeof v !== "object") return null;
  const o = v as { type?: unknown; paths?: unknown; position?: { x?: unknown; y?: unknown } };
  if (o.type !== "enter" && o.type !== "over" && o.type !== "drop" && o.type !== "leave") return null;
  const paths = Array.isArray(o.paths) ? o.paths.filter((p): p is string => typeof p === "string") : [];
  const x = typeof o.position?.x === "number" ? o.position.x : 0;
  const y = typeof o.position?.y === "number" ? o.position.y : 0;
  return { type: o.type, paths, position: { x, y } };
}

const IMAGE_EXTS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "heic", "heif"];

// The file name of a path on this PC (either kind of separator).
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

// Whether a file is a picture by its name: a stem and a known extension.
export function isImagePath(path: string): boolean {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 && IMAGE_EXTS.includes(name.slice(dot + 1).toLowerCase());
}

// What a drop types into a terminal: the paths quoted for its shell, joined
// by blanks, one blank after, as one bracketed paste. Null when nothing is
// left. One quoting for drops and pastes alike.
export { shellQuotePath as shellQuote, bracketedPastePaths as terminalDropText } from "../terminal/helpers";

export type DropSurface = "chat" | "terminal" | "none";

// Where a drop goes: the agent in front, if the app is in front.
export function dropRoute(
  appActive: boolean,
  agent: { id: string; uiMode?: string | null; hostId?: string | null } | null,
): { target: string; surface: DropSurface; remote: boolean; ignored: boolean } {
  if (!agent) return { target: "none", surface: "none", remote: false, ignored: true };
  const surface: DropSurface = agent.uiMode === "terminal" ? "terminal" : "chat";
  return { target: agent.id, surface, remote: !!agent.hostId, ignored: !appActive };
}

// Upload ids: "u", the time in base 36, "-" and a counter.
let uploadCounter = 0;
export function newUploadId(now: number = Date.now()): string {
  return `u${now.toString(36)}-${++uploadCounter}`;
}

// A pasted picture's file name: its own, else one made from its type.
export function pastedName(file: { name?: string; type?: string }, now: number = Date.now()): string {
  if (file.name && isImagePath(file.name)) return file.name;
  const ext = (file.type ?? "").split("/")[1]?.replace("jpeg", "jpg").replace(/[^a-z0-9]/g, "") || "png";
  return `pasted-${now.toString(36)}.${IMAGE_EXTS.includes(ext) ? ext : "png"}`;
}

// Paths dropped on an agent whose composer is not there yet are kept for
// it and handed over when it mounts.
type Taker = (paths: string[]) => void;
const takers = new Map<string, Taker>();
const waiting = new Map<string, string[]>();

export function handDrop(agentId: string, paths: string[]): void {
  const t = takers.get(agentId);
  if (t) t(paths);
  else waiting.set(agentId, [...(waiting.get(agentId) ?? []), ...paths]);
}

export function takeDrops(agentId: string, t: Taker): () => void {
  takers.set(agentId, t);
  const held = waiting.get(agentId);
  if (held) {
    waiting.delete(agentId);
    t(held);
  }
  return () => {
    if (takers.get(agentId) === t) takers.delete(agentId);
  };
}

// A dialog that takes files dropped on the window itself while it is open
// (the task editor): the drop goes to it, not to the agent in front.
type Claimer = (paths: string[]) => void;
let claimer: Claimer | null = null;
export function claimDrops(fn: Claimer): () => void {
  claimer = fn;
  return () => {
    if (claimer === fn) claimer = null;
  };
}
export function dropClaimer(): Claimer | null {
  return claimer;
}
