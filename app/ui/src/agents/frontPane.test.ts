import { describe, expect, test } from "vitest";
import { frontPaneKind } from "./frontPane";

describe("the pane the page asks code for before the view draws", () => {
  const doc = {
    projects: [
      { id: "p1", agents: [{ id: "c1", uiMode: "gui" }, { id: "t1", uiMode: "terminal" }] },
      { id: "p2", agents: [{ id: "kept", uiMode: "gui", preserved: true }, { id: "t2" }] },
    ],
  };
  test.each([
    ["a chat agent in front", { activeAgentId: "c1" }, "chat"],
    ["a terminal agent in front", { activeAgentId: "t1" }, "terminal"],
    ["an agent without a mode (a terminal)", { activeAgentId: "t2" }, "terminal"],
    ["a preserved agent, which the view does not put in front", { activeAgentId: "kept" }, null],
    ["an agent the document no longer has", { activeAgentId: "gone" }, null],
    ["no agent in front", { activeAgentId: null }, null],
    ["an unreadable state", "junk", null],
  ])("%s", (_what, ui, kind) => {
    expect(frontPaneKind(doc, ui)).toBe(kind);
  });
  test("an unreadable document names no pane", () => {
    expect(frontPaneKind(null, { activeAgentId: "c1" })).toBe(null);
    expect(frontPaneKind({ projects: [{}] }, { activeAgentId: "c1" })).toBe(null);
  });
});
