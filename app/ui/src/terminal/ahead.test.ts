import { describe, expect, it } from "vitest";
import { terminalAhead } from "./ahead";

const agent = (id: string, uiMode: string, extra: Record<string, unknown> = {}) => ({ id, kind: "claude", label: id, createdAt: 1, uiMode, ...extra });
const doc = (...agents: unknown[]) => ({ projects: [{ id: "p1", name: "P", path: "/p", createdAt: 1, agents: [] }, { id: "p2", name: "Q", path: "/q", createdAt: 1, agents }] });

describe("terminalAhead", () => {
  it.each([
    ["a terminal agent in front, in a later project", doc(agent("c", "gui"), agent("t", "terminal")), { activeAgentId: "t" }, "now"],
    ["an agent without a mode is a terminal agent", doc(agent("t", "")), { activeAgentId: "t" }, "now"],
    ["a chat agent in front beside a terminal agent", doc(agent("c", "gui"), agent("t", "terminal")), { activeAgentId: "c" }, "idle"],
    ["nothing in front, a terminal agent listed", doc(agent("t", "terminal")), { activeAgentId: null }, "idle"],
    ["the front agent is gone from the document", doc(agent("t", "terminal")), { activeAgentId: "x" }, "idle"],
    ["a preserved terminal agent in front, nothing else", doc(agent("t", "terminal", { preserved: true }), agent("c", "gui")), { activeAgentId: "t" }, null],
    ["chat agents only", doc(agent("c", "gui"), agent("d", "gui")), { activeAgentId: "c" }, null],
    ["no projects at all", { projects: [] }, { activeAgentId: null }, null],
  ])("%s", (_name, d, ui, want) => {
    expect(terminalAhead(d, ui)).toBe(want);
  });

  it("reads answers of any shape without throwing", () => {
    for (const bad of [null, undefined, 3, "x", { projects: "no" }, { projects: [null, { agents: [null, 4] }] }])
      expect(terminalAhead(bad, { activeAgentId: 5 })).toBe(null);
    expect(terminalAhead(doc(agent("t", "terminal")), null)).toBe("idle");
  });
});
