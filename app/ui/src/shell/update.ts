import type { ShellResultOf } from "../client/commands";

// The updater's state as the shell shows it: the shell's own record of it.
export type UpdateState = ShellResultOf<"shell_update_state">;
export const UPDATE_STATES: readonly UpdateState["state"][] = ["disabled", "idle", "checking", "upToDate", "downloading", "ready", "installing", "failed"];

// A payload of any other state is ignored (null).
export function asUpdateState(p: unknown): UpdateState | null {
  if (typeof p !== "object" || p === null) return null;
  const s = (p as { state?: unknown }).state;
  return typeof s === "string" && (UPDATE_STATES as readonly string[]).includes(s) ? (p as UpdateState) : null;
}

export function ageText(checkedAt: string | undefined, now: number): string {
  const t = Date.parse(checkedAt ?? "");
  const secs = Number.isFinite(t) ? Math.max(0, (now - t) / 1000) : 0;
  if (secs < 60) return "just now";
  const [n, unit] = secs < 3600 ? [Math.floor(secs / 60), "minute"] : secs < 86400 ? [Math.floor(secs / 3600), "hour"] : [Math.floor(secs / 86400), "day"];
  return `${n} ${unit}${n === 1 ? "" : "s"} ago`;
}

export function updateText(u: UpdateState, now: number): string {
  switch (u.state) {
    case "disabled":
      return "";
    case "idle":
      return "Not checked yet";
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return `Up to date · checked ${ageText(u.checkedAt, now)}`;
    case "downloading": {
      const total = u.total ?? 0;
      const pct = total > 0 ? ` ${Math.round(((u.downloaded ?? 0) / total) * 100)}%` : "";
      return `Downloading ${u.version ?? ""}…${pct}`;
    }
    case "ready":
      return `Update ready: ${u.version ?? ""}`;
    case "installing":
      return `Installing ${u.version ?? ""}…`;
    case "failed":
      if (u.reason === "wrongChannel") return "Update refused: the server offered a build from another channel";
      if (u.reason === "timeout") return `Update failed (${u.stage ?? ""}): the server stopped responding`;
      if (u.reason === "tooLarge") return `Update failed (${u.stage ?? ""}): the download is larger than allowed`;
      return `Update failed (${u.stage ?? ""}): ${u.message ?? ""}`;
  }
}

export function releaseNoteLines(notes: string): string[] {
  return notes
    .split(/\r?\n/)
    .map((l) => l.trim().replace(/^-\s*/, "").trim())
    .filter((l) => l !== "");
}
