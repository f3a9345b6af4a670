import { describe, expect, it } from "vitest";
import { behindProjects, retryArgs, syncStep } from "./syncRules";

describe("sync answers", () => {
  it.each<[string, unknown, unknown]>([
    ["no origin", { ok: false, noOrigin: true, colliding: [] }, { kind: "noOrigin" }],
    ["diverged with its tips", { ok: false, noOrigin: false, colliding: [], divergedCommits: 2, divergedTips: ["abc", "def"] }, { kind: "diverged", count: 2, tips: ["abc", "def"] }],
    ["colliding files", { ok: false, noOrigin: false, colliding: ["a.txt", "b/c.txt"] }, { kind: "collision", paths: ["a.txt", "b/c.txt"] }],
    ["synced on main", { ok: true, branch: "main", colliding: [] }, { kind: "synced", text: "Synced onto origin/main." }],
    ["synced without a branch name", { ok: true, colliding: [] }, { kind: "synced", text: "Synced onto origin/default branch." }],
    [
      "synced after moving files aside",
      { ok: true, branch: "main", colliding: [], rescued: { dir: "/p/.git/quorrin-sync-rescue/1", paths: ["a.txt"] } },
      { kind: "synced", text: "Synced onto origin/main. Your local copies were moved aside to /p/.git/quorrin-sync-rescue/1." },
    ],
    [
      "a failed rescue without a folder",
      { ok: false, colliding: ["a"], rescueFailed: true },
      { kind: "rescueFailed", text: "The sync stopped while moving files aside. Nothing was deleted; anything already moved is in /p/.git/quorrin-sync-rescue." },
    ],
  ])("%s", (_n, reply, step) => expect(syncStep(reply, "/p")).toEqual(step));
  it("a retry carries exactly the tips and paths that were shown", () => {
    const none = { discardCommits: [], overwriteFiles: [] };
    const a = retryArgs({ kind: "diverged", count: 1, tips: ["abc"] }, none);
    expect(a).toEqual({ discardCommits: ["abc"], overwriteFiles: [] });
    expect(retryArgs({ kind: "collision", paths: ["x"] }, a)).toEqual({ discardCommits: ["abc"], overwriteFiles: ["x"] });
  });
  it("lists projects behind origin whose folder is there", () => {
    const p = (id: string, extra: object) => ({ id, name: id, path: "/" + id, agents: [], ...extra });
    expect(behindProjects([p("a", { baseBehindOrigin: true }), p("b", {}), p("c", { baseBehindOrigin: true, available: false })]).map((x) => x.id)).toEqual(["a"]);
  });
});
