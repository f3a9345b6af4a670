import { describe, expect, test } from "vitest";
import { asLocalCommands, asModStatus, mergeModStatus, modStatusText, type ModStatus } from "./modStatus";

const rec = (plugin: string, state: string, at: string, message: string | null = null) => ({ agentId: "a1", plugin, state, event: null, message, sessionId: null, at });

describe("project mods in the composer", () => {
  test.each<[string, unknown, boolean]>([
    ["a ready mod", rec("fmt", "ready", "2026-01-01T00:00:00Z"), true],
    ["another agent's notice", { ...rec("fmt", "ready", "t"), agentId: "a2" }, false],
    ["a state the page does not know", rec("fmt", "fine", "t"), false],
    ["no name", rec("", "ready", "t"), false],
    ["not an object", "fmt", false],
  ])("%s is read: %s", (_n, v, ok) => expect(asModStatus(v, "a1") !== null).toBe(ok));

  test("the newest notice per mod wins, whatever order they come in", () => {
    const a = (p: string, s: string, at: string, m: string | null = null) => asModStatus(rec(p, s, at, m), "a1")!;
    let list: ModStatus[] = [];
    list = mergeModStatus(list, a("lint", "ready", "2026-01-02T00:00:00Z"));
    list = mergeModStatus(list, a("fmt", "ready", "2026-01-01T00:00:00Z"));
    list = mergeModStatus(list, a("lint", "error", "2026-01-01T00:00:00Z", "older"));
    expect(list.map(modStatusText)).toEqual(["fmt: ready", "lint: ready"]);
    list = mergeModStatus(list, a("lint", "error", "2026-01-03T00:00:00Z", "hooks.json is not valid JSON"));
    expect(list.map(modStatusText)).toEqual(["fmt: ready", "lint: failed — hooks.json is not valid JSON"]);
  });

  test("local slash commands: names without their slash, odd names left out", () => {
    expect(
      asLocalCommands([
        { name: "review", description: "Review the diff", scope: "project" },
        { name: "/deploy", description: null, scope: "user" },
        { name: "rm -rf; x", description: null, scope: "user" },
        { description: "no name" },
      ]),
    ).toEqual([
      { name: "review", description: "Review the diff", scope: "project" },
      { name: "deploy", description: null, scope: "user" },
    ]);
    expect(asLocalCommands(null)).toEqual([]);
  });
});
