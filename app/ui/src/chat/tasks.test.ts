import { describe, expect, it } from "vitest";
import { shownTasks, taskView } from "./tasks";
import type { Task } from "./state";

const task = (over: Partial<Task>): Task => ({ toolUseId: "tu", taskId: "t1", anchorMessageId: "m", description: "build", taskType: "shell", status: "running", events: 0, ...over });

describe("background tasks in words", () => {
  it.each([
    [{ status: "done" as const }, "done", false],
    [{ status: "failed" as const }, "failed", false],
    [{ status: "gone" as const }, "no longer running", true],
    [{ status: "unknown" as const }, "unconfirmed", true],
    [{ status: "running" as const, detachedAt: 5 }, "running in the background", false],
    [{ status: "running" as const, taskId: null }, "pending", false],
    [{ status: "running" as const }, "in progress", false],
  ])("%o reads %s", (over, state, warn) => {
    const v = taskView(task(over));
    expect(v.state).toBe(state);
    expect(v.warn).toBe(warn);
  });

  it("explains the states that need it", () => {
    expect(taskView(task({ status: "running", detachedAt: 1 })).explanation).toBe("Started by Claude and still running. Nothing is waiting on it.");
    expect(taskView(task({ status: "gone" })).explanation).toBe("The CLI is no longer tracking this task — it was stopped, or it exited.");
    expect(taskView(task({ status: "unknown" })).explanation).toBe("The CLI stopped reporting on this task, so its outcome is unknown.");
  });

  it("lists what runs or is in doubt and what ran on after its turn, newest last, within the cap", () => {
    const ts = [task({ toolUseId: "a", status: "done" }), task({ toolUseId: "b", status: "done", detachedAt: 3 }), task({ toolUseId: "c" }), task({ toolUseId: "d", status: "unknown" }), task({ toolUseId: "e", status: "failed" })];
    expect(shownTasks(ts).map((t) => t.toolUseId)).toEqual(["b", "c", "d"]);
    expect(shownTasks(ts, 2).map((t) => t.toolUseId)).toEqual(["c", "d"]);
  });
});
