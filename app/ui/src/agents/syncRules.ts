// The overview's project sync notice: which projects lag their origin, and
// what each answer of a sync asks of the person next.
import type { Project } from "./rules";

export const RESCUE_FOLDER = "quorrin-sync-rescue";

export const behindProjects = (ps: Project[]) => ps.filter((p) => p.baseBehindOrigin === true && p.available !== false);
// Projects whose new clones found no local source for their git-ignored
// configuration (every agent of theirs runs on a host).
export const noLocalSourceProjects = (ps: Project[]) => ps.filter((p) => p.seedNoLocalSource === true && p.available !== false);

export type SyncStep =
  | { kind: "noOrigin" }
  | { kind: "diverged"; count: number; tips: string[] }
  | { kind: "collision"; paths: string[] }
  | { kind: "synced"; text: string }
  | { kind: "rescueFailed"; text: string };

type Reply = {
  ok?: unknown;
  noOrigin?: unknown;
  divergedCommits?: unknown;
  divergedTips?: unknown;
  colliding?: unknown;
  branch?: unknown;
  rescued?: { dir?: unknown; paths?: unknown } | null;
  rescueFailed?: unknown;
};
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// The rescue folder as reported, else the one under the project's .git.
function rescueDir(r: Reply, projectPath: string): string {
  const d = r.rescued?.dir;
  return typeof d === "string" && d !== "" ? d : `${projectPath}/.git/${RESCUE_FOLDER}`;
}

export function syncStep(reply: unknown, projectPath: string): SyncStep {
  const r = (reply ?? {}) as Reply;
  if (r.noOrigin === true) return { kind: "noOrigin" };
  if (r.rescueFailed === true)
    return { kind: "rescueFailed", text: `The sync stopped while moving files aside. Nothing was deleted; anything already moved is in ${rescueDir(r, projectPath)}.` };
  if (r.ok === true) {
    const branch = typeof r.branch === "string" && r.branch !== "" ? r.branch : "default branch";
    let text = `Synced onto origin/${branch}.`;
    if (texts(r.rescued?.paths).length > 0) text += ` Your local copies were moved aside to ${rescueDir(r, projectPath)}.`;
    return { kind: "synced", text };
  }
  if (typeof r.divergedCommits === "number" && r.divergedCommits > 0) return { kind: "diverged", count: r.divergedCommits, tips: texts(r.divergedTips) };
  const paths = texts(r.colliding);
  if (paths.length > 0) return { kind: "collision", paths };
  return { kind: "rescueFailed", text: "The project folder could not be synced. Nothing was changed." };
}

// The retry sends back exactly what the person saw and agreed to.
export function retryArgs(step: SyncStep, prev: { discardCommits: string[]; overwriteFiles: string[] }) {
  if (step.kind === "diverged") return { ...prev, discardCommits: step.tips };
  if (step.kind === "collision") return { ...prev, overwriteFiles: step.paths };
  return prev;
}
