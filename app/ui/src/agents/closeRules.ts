// What closing an agent or a project would lose, apart from React.

export type Assessment = {
  case: "noWork" | "landed" | "pushedNoPr" | "onlyLocal";
  branch?: string | null;
  dirty?: boolean;
  ahead?: boolean | number;
  hasRemote?: boolean;
  couldNotVerify?: boolean;
  nestedUnsafe?: string[];
  skippedDirs?: { dir: string; files: number }[];
  localFiles?: { file: string; collision: boolean }[];
};

export const SEVERITY: Record<string, number> = { noWork: 0, landed: 0, pushedNoPr: 1, onlyLocal: 2 };
export const severity = (a: Assessment) => SEVERITY[a.case] ?? 2;

const inTmp = (f: string) => f.split(/[\\/]/).slice(0, -1).includes("tmp");
export function localFiles(a: Assessment): { file: string; collision: boolean }[] {
  return (a.localFiles ?? []).filter((f) => !inTmp(f.file));
}
const fileSet = (a: Assessment) => localFiles(a).map((f) => `${f.file}\u0000${f.collision}`).sort().join("\n");

// How a fresh assessment differs from the one the user saw.
export function recheck(seen: Assessment, fresh: Assessment): "same" | "worse" | "changed" {
  const worse = severity(fresh) > severity(seen) || localFiles(fresh).some((f) => !localFiles(seen).some((g) => g.file === f.file));
  if (worse) return "worse";
  if (severity(fresh) !== severity(seen) || fileSet(fresh) !== fileSet(seen) || fresh.couldNotVerify !== seen.couldNotVerify) return "changed";
  return "same";
}
// A delete goes ahead only when nothing the user did not see appeared.
export const mayDelete = (seen: Assessment, fresh: Assessment) =>
  severity(fresh) <= severity(seen) && fileSet(fresh) === fileSet(seen);

export const RECHECK_WORSE = "Re-checked — this agent now has unsaved work; closing will delete it.";
export const RECHECK_CHANGED = "Re-checked — the close details updated.";

export type DialogText = { title: string; body: string; buttons: string[]; typed: boolean };
export function dialogText(a: Assessment): DialogText {
  let d: DialogText;
  switch (a.case) {
    case "noWork":
      d = { title: "Close agent?", body: "Nothing to save — this just removes the agent.", buttons: ["Close"], typed: false };
      break;
    case "landed":
      d = { title: "Close agent?", body: "Work has landed — this only deletes the local clone.", buttons: ["Close"], typed: false };
      break;
    case "pushedNoPr":
      d = {
        title: "Open a PR before closing?",
        body: `${a.branch ? `Branch "${a.branch}" is` : "Your branch is"} pushed to origin, but has no PR yet.`,
        buttons: ["Go to agent", "Close anyway"],
        typed: false,
      };
      break;
    default: {
      let body: string;
      const nested = a.nestedUnsafe ?? [];
      if (a.couldNotVerify) body = "Couldn't read this agent's clone, so its unsaved work is unknown — closing deletes whatever is there.";
      else if (nested.length)
        body = `Nested git repo${nested.length > 1 ? "s" : ""} (${nested.join(", ")}) ${nested.length > 1 ? "have" : "has"} uncommitted or unpushed changes tracked in ${
          nested.length > 1 ? "their" : "its"
        } own history — closing this agent deletes what isn't committed and pushed there.`;
      else if (!a.hasRemote) body = "No remote configured — this work can never be pushed anywhere.";
      else body = "";
      d = { title: "Delete unsaved work?", body, buttons: ["Delete forever"], typed: true };
    }
  }
  const skipped = a.skippedDirs ?? [];
  if (skipped.length)
    d.body += `${d.body ? " " : ""}Not checked, too large to be hand-made work: ${skipped.map((s) => `${s.dir} (${s.files.toLocaleString("en-US")} files)`).join(", ")}. Closing deletes ${
      skipped.length > 1 ? "them" : "it"
    }.`;
  return d;
}

export const typedOk = (t: string) => t.trim().toLowerCase() === "delete_forever";

export function lossyReason(a: Assessment, couldNotVerify = false): string | null {
  if (couldNotVerify || a.couldNotVerify) return "couldn't verify — treating as unsaved";
  if (a.case !== "onlyLocal") return null;
  if (a.dirty) return "uncommitted changes";
  if (a.ahead) return "unpushed commits";
  if (a.hasRemote) return "unsaved local work";
  return "no remote — can never be pushed";
}

export function reconcileText(clone: string, project: string, files: string[]): string {
  const flat = (s: string) => s.replace(/[\r\n]+/g, " ");
  return `Before I close this agent dir, resolve/resync all files and dirs that aren't git-tracked (untracked or gitignored) between my clone (${flat(clone)}) and the project (${flat(
    project,
  )}) — not only these known collisions: ${files.join(", ")}. Compare each against the project's copy and reconcile as much as you can without asking me — merge both intents, don't blindly overwrite. If you're unsure, ask me how to proceed.`;
}

// What an agent's row says while its close review is open.
export function closeRowText(label: string, mark: "checking" | "deleting" | "ready"): string {
  if (mark === "checking") return `Checking whether ${label} is safe to close`;
  if (mark === "deleting") return `Deleting ${label}`;
  return `${label} is ready to close — switch to it to review`;
}

export const PROMOTION_INCOMPLETE_BODY = "The thread, its clone and every file in it are kept until all the files you selected are in the project.";

const PROMOTE_REASONS: Record<string, string> = {
  unsafeRelpath: "its path can't be copied safely",
  transferFailed: "copying it failed",
  ioError: "it couldn't be read or written",
  symlinkEscape: "it links outside the agent's clone",
  unsupportedPlatform: "files can't be promoted on this platform",
};

// The files a refused close did not promote, each with why. The refusal's
// detail is {"failed":[...],"reasons":{file: word}}; anything else is not
// understood.
export function promotionFailures(refusal: string): { file: string; reason: string }[] | null {
  const m = /^promotionIncomplete:([\s\S]*)$/.exec(refusal);
  if (!m) return null;
  let detail: unknown;
  try {
    detail = JSON.parse(m[1]);
  } catch {
    return null;
  }
  if (typeof detail !== "object" || detail === null || Array.isArray(detail)) return null;
  const d = detail as Record<string, unknown>;
  const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
  const text = (w: unknown) => (typeof w !== "string" ? PROMOTE_REASONS.ioError : own(PROMOTE_REASONS, w) ? PROMOTE_REASONS[w] : w);
  if (Array.isArray(d.failed)) {
    const reasons = typeof d.reasons === "object" && d.reasons !== null ? (d.reasons as Record<string, unknown>) : {};
    return d.failed.filter((f): f is string => typeof f === "string").map((file) => ({ file, reason: text(own(reasons, file) ? reasons[file] : undefined) }));
  }
  return null;
}
