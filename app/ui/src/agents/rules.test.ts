import { describe, expect, test } from "vitest";
import {
  type Agent,
  type ExitMark,
  terminalExitOf,
  type StatusFacts,
  type Vuvudazid,
  actionableOrder,
  activeAfterRemoval,
  agentStep,
  clampSidebar,
  fuzzyScore,
  indexingText,
  moveOne,
  nextActionableTarget,
  placeholderLabel,
  projectStep,
  quickSwitcherRows,
  renameLabel,
  statusLabel,
  statusWord,
  visibleAgents,
} from "./rules";

const ag = (id: string, over: Partial<Agent> = {}): Agent => ({ id, kind: "claude", label: id, createdAt: 100, uiMode: "gui", ...over });

describe("agent order", () => {
  test("important first, then order or creation time descending, ties by id; preserved hidden", () => {
    const p = {
      id: "p",
      name: "p",
      path: "/p",
      agents: [ag("b", { createdAt: 5 }), ag("a", { createdAt: 5 }), ag("c", { order: 9 }), ag("d", { important: true, createdAt: 1 }), ag("e", { preserved: true, createdAt: 999 })],
    };
    expect(visibleAgents(p).map((a) => a.id)).toEqual(["d", "c", "a", "b"]);
  });
});

describe("labels", () => {
  test.each([
    [[], "agent 1"],
    [["agent 3", "claude 7", "codex x", "my agent 9"], "agent 8"],
    [["muse 2", "agent 02"], "agent 3"],
  ])("placeholder after %j is %s", (labels, want) => {
    expect(placeholderLabel({ id: "p", name: "p", path: "/", agents: labels.map((l, i) => ag(String(i), { label: l })) })).toBe(want);
  });

  test.each([
    ["x".repeat(70), "old", "x".repeat(60)],
    ["   ", "old", null],
    [" old ", "old", null],
    ["a".repeat(59) + " b", "old", "a".repeat(59)],
    ["😀".repeat(61), "old", "😀".repeat(60)],
  ])("rename %j", (next, cur, want) => {
    expect(renameLabel(next, cur)).toBe(want);
  });
});

describe("fuzzy score", () => {
  test("ag against my agent: word start, first position, adjacency", () => {
    expect(fuzzyScore("ag", "my agent")).toEqual({ score: 20 - 3 + 10, positions: [3, 4] });
  });
  test.each([
    ["abc", "xyz", null],
    ["fb", "fooBar", 20 - 0 + 20 - 2 * 2],
    ["api", "api", 20 + 10 + 10 + 1000],
    ["ap", "api", 20 + 10 + 100],
    ["z", "a".repeat(30) + "z", -20],
  ])("%s in %s", (q, l, want) => {
    const s = fuzzyScore(q, l);
    expect(s === null ? null : s.score).toBe(want);
  });
  test("quick switcher lists projects alone for an empty query and orders matches", () => {
    const doc: Vuvudazid = {
      projects: [
        { id: "p1", name: "zeta", path: "/", agents: [ag("a1", { label: "alpha" })] },
        { id: "p2", name: "alpine", path: "/", agents: [ag("a2", { label: "beta" })] },
        { id: "p3", name: "empty", path: "/", agents: [] },
      ],
    };
    expect(quickSwitcherRows(doc, "").map((r) => r.label)).toEqual(["alpine", "zeta"]);
    expect(quickSwitcherRows(doc, "alp").map((r) => `${r.kind}:${r.label}`)).toEqual(["project:alpine", "agent:alpha"]);
  });
});

function facts(over: Partial<StatusFacts> = {}): StatusFacts {
  return { exited: new Map(), probe: new Map(), unreachableHosts: new Set(), gui: new Map(), background: new Map(), poll: new Map(), seen: new Set(), activeId: null, ...over };
}

describe("status words", () => {
  const chat = ag("c");
  const term = ag("t", { uiMode: "terminal" });
  const sess = "quorrin-p-t";
  test.each<[string, Agent, Partial<StatusFacts>, string]>([
    ["reaped", chat, { exited: new Map([["c", { reaped: true }]]) }, "paused"],
    ["exited beats busy", term, { exited: new Map([["t", { reaped: false }]]), poll: new Map([[sess, { name: sess, state: "busy" }]]) }, "exited"],
    ["probing remote terminal", { ...term, hostId: "h" }, { probe: new Map([["t", "reconnecting"]]) }, "reconnecting"],
    ["remote chat on unreachable host", { ...chat, hostId: "h" }, { unreachableHosts: new Set(["h"]), gui: new Map([["c", "busy"]]) }, "unreachable"],
    ["chat awaiting background work", chat, { gui: new Map([["c", "done"]]), background: new Map([["c", { running: true, awaited: true }]]) }, "monitoring"],
    ["chat idle with a shell", chat, { gui: new Map([["c", "idle"]]), background: new Map([["c", { running: true, awaited: false }]]) }, "background"],
    ["chat done unseen", chat, { gui: new Map([["c", "done"]]) }, "done"],
    ["chat done seen", chat, { gui: new Map([["c", "done"]]), seen: new Set(["c"]) }, "idle"],
    ["chat done seen but active", chat, { gui: new Map([["c", "done"]]), seen: new Set(["c"]), activeId: "c" }, "done"],
    ["chat other status as it is", chat, { gui: new Map([["c", "limited"]]) }, "limited"],
    ["terminal attention", term, { poll: new Map([[sess, { name: sess, state: "attention" }]]) }, "attention"],
    ["terminal monitor", term, { poll: new Map([[sess, { name: sess, state: "idle", monitor: { x: 1 } }]]) }, "monitoring"],
    ["terminal done seen with shell", term, { poll: new Map([[sess, { name: sess, state: "done", bgRunning: true }]]), seen: new Set(["t"]) }, "background"],
    ["terminal unlisted", term, {}, "idle"],
  ])("%s", (_n, a, f, want) => {
    expect(statusWord("p", a, facts(f))).toBe(want);
  });
  test("labels", () => {
    expect(statusLabel("busy")).toBe("Working");
    expect(statusLabel("background")).toBe("Idle — a background shell is still running");
    expect(statusLabel("idle")).toBe("");
  });
});

describe("navigation", () => {
  const doc: Vuvudazid = {
    projects: [
      { id: "p1", name: "one", path: "/", agents: [ag("a", { createdAt: 3 }), ag("b", { createdAt: 2 })] },
      { id: "p2", name: "two", path: "/", agents: [ag("c"), ag("x", { preserved: true, createdAt: 999 })] },
    ],
  };
  test("agent steps wrap through the overview and skip preserved agents", () => {
    expect(agentStep(doc, null, 1)).toBe("a");
    expect(agentStep(doc, "c", 1)).toBe("overview");
    expect(agentStep(doc, "overview", -1)).toBe("c");
    expect(agentStep(doc, "a", -1)).toBe("overview");
  });
  test("project steps go by first agents", () => {
    expect(projectStep(doc, "b", 1)).toBe("c");
    expect(projectStep(doc, "c", 1)).toBe("overview");
    expect(projectStep(doc, "overview", 1)).toBe("a");
  });
  test("after a removal: newest MRU entry still standing, else first agent, else overview", () => {
    expect(activeAfterRemoval(doc, ["agent:a", "agent:gone", "agent:c"], "a")).toBe("c");
    expect(activeAfterRemoval(doc, ["agent:a", "overview", "agent:c"], "a")).toBe(null);
    expect(activeAfterRemoval(doc, ["agent:a"], "a")).toBe("b");
    expect(activeAfterRemoval({ projects: [{ id: "p", name: "p", path: "/", agents: [ag("a")] }] }, [], "a")).toBe(null);
  });
  describe("next actionable", () => {
    // Terminal agents in sidebar order: p1 has a, b; p2 has c, d.
    const t = (id: string, createdAt: number) => ag(id, { uiMode: "terminal", createdAt });
    const four: Vuvudazid = {
      projects: [
        { id: "p1", name: "one", path: "/", agents: [t("a", 4), t("b", 3)] },
        { id: "p2", name: "two", path: "/", agents: [t("c", 2), t("d", 1), t("z", 0)].map((a) => (a.id === "z" ? { ...a, preserved: true } : a)) },
      ],
    };
    const states = (m: Record<string, string>, over: Partial<StatusFacts> = {}) => {
      const where: Record<string, string> = { a: "p1", b: "p1", c: "p2", d: "p2", z: "p2" };
      const poll = new Map(Object.entries(m).map(([id, state]) => [`quorrin-${where[id]}-${id}`, { name: `quorrin-${where[id]}-${id}`, state }]));
      return facts({ poll, ...over });
    };
    test.each<[string, Record<string, string>, Partial<StatusFacts>, string[], string | null, string | null]>([
      ["the first waiting agent, in the order they came to wait", { b: "done", d: "attention" }, {}, ["d", "b"], "a", "d"],
      ["the one on screen is skipped", { b: "done", d: "attention" }, { activeId: "d", seen: new Set(["d"]) }, ["d", "b"], "d", "b"],
      ["a seen one is skipped", { b: "done", d: "attention" }, { seen: new Set(["d"]) }, ["d", "b"], "a", "b"],
      ["none waiting: the next busy one after the active, wrapping", { a: "busy", c: "busy" }, {}, [], "c", "a"],
      ["the next busy one skips idle agents", { b: "idle", d: "busy" }, {}, [], "a", "d"],
      ["no active agent: the first busy one", { c: "busy" }, {}, [], null, "c"],
      ["only the active agent busy: nowhere", { a: "busy" }, {}, [], "a", null],
      ["a preserved agent is never a target", { z: "attention" }, {}, [], "a", null],
    ])("%s", (_n, m, over, order, active, want) => {
      const f = states(m, { activeId: active, ...over });
      expect(nextActionableTarget(four, order, f, active)).toBe(want);
    });
    test("the waiting order keeps earlier places and appends newcomers in sidebar order; seen ones leave", () => {
      expect(actionableOrder(four, [], states({ d: "done", b: "attention" }))).toEqual(["b", "d"]);
      expect(actionableOrder(four, ["d", "b"], states({ d: "done", b: "attention", a: "attention" }))).toEqual(["d", "b", "a"]);
      expect(actionableOrder(four, ["d", "b", "a"], states({ d: "idle", b: "attention", a: "attention" }, { seen: new Set(["a"]) }))).toEqual(["b"]);
    });
  });
  test("moving a row stops at the ends of its list", () => {
    expect(moveOne(["a", "b", "c"], "a", -1)).toBe(null);
    expect(moveOne(["a", "b", "c"], "c", 1)).toBe(null);
    expect(moveOne(["a", "b", "c"], "b", -1)).toEqual(["b", "a", "c"]);
  });
  test.each([
    [100, 1200, 224],
    [600, 1200, 560],
    [500, 800, 440],
    [300.4, 400, 224],
  ])("sidebar %d in a %d view is %d", (px, w, want) => expect(clampSidebar(px, w)).toBe(want));
});

describe("what the terminal view is told of an ended session", () => {
  test.each<[string, ExitMark | undefined, ReturnType<typeof terminalExitOf>]>([
    ["none", undefined, { exited: null }],
    ["ended with a code", { reaped: false, code: 3 }, { exited: { code: 3 } }],
    ["ended, code unknown", { reaped: false }, { exited: { code: null } }],
    ["paused with its hours", { reaped: true, idleHours: 6 }, { exited: { code: null }, pausedIdleHours: 6 }],
    ["paused, hours untold", { reaped: true }, { exited: { code: null } }],
  ])("%s", (_, mark, want) => expect(terminalExitOf(mark)).toEqual(want));
});

// The indexing line follows the engines' state: a share of the files only
// while it is known and below all of them, never 100% while a host still
// builds, nothing once none does.
const host = (state: string, indexedFiles: number, totalFiles: number) => ({ state, indexedFiles, totalFiles });

describe("the palette's indexing line", () => {
  test.each([
    ["no host building", [host("ok", 10, 10), host("offline", 0, 0)], null],
    ["no hosts", [], null],
    ["one host part way", [host("building", 3, 10)], "Indexing… 30%"],
    ["rounded down, never up to 100%", [host("building", 999, 1000)], "Indexing… 99%"],
    ["every file counted, the index not yet saved", [host("building", 10, 10)], "Indexing…"],
    ["more counted than listed", [host("building", 12, 10)], "Indexing…"],
    ["files not counted yet", [host("building", 0, 0)], "Indexing…"],
    ["a done host is left out of the sum", [host("ok", 50, 50), host("building", 1, 4)], "Indexing… 25%"],
    ["summed over the building hosts", [host("building", 10, 10), host("building", 0, 10)], "Indexing… 50%"],
    ["one building host not counted yet", [host("building", 5, 10), host("building", 0, 0)], "Indexing…"],
  ])("%s", (_what, hosts, want) => expect(indexingText(hosts)).toBe(want));
});
