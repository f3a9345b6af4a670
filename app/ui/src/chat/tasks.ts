// How a sub-agent or background task reads under "Background tasks": its
// state in words, what that means, and whether it is worth a warning.
import type { Task } from "./state";

export type TaskView = { state: string; explanation: string | null; warn: boolean };

export function taskView(t: Task): TaskView {
  switch (t.status) {
    case "done":
      return { state: "done", explanation: null, warn: false };
    case "failed":
      return { state: "failed", explanation: null, warn: false };
    case "gone":
      return { state: "no longer running", explanation: "The CLI is no longer tracking this task — it was stopped, or it exited.", warn: true };
    case "unknown":
      return { state: "unconfirmed", explanation: "The CLI stopped reporting on this task, so its outcome is unknown.", warn: true };
    default:
      if (t.detachedAt !== undefined) return { state: "running in the background", explanation: "Started by Claude and still running. Nothing is waiting on it.", warn: false };
      if (t.taskId === null) return { state: "pending", explanation: null, warn: false };
      return { state: "in progress", explanation: null, warn: false };
  }
}

// The tasks the list shows: every one still running or in doubt, and those
// that ran on after their turn; the newest last, at most `max`.
export function shownTasks(tasks: readonly Task[], max = 50): Task[] {
  const out = tasks.filter((t) => t.status === "running" || t.status === "gone" || t.status === "unknown" || t.detachedAt !== undefined);
  return out.slice(Math.max(0, out.length - max));
}
