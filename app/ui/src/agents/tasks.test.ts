// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { agentLabelForTask, detailsWithoutMarkers, formatBytes, reorderedIds, terminalTaskText, usageInScope } from "./overview";
import { pasteTaskPrompt, PASTE_FAILED_TEXT, PROMPT_WAIT_MS, type PasteDeps } from "./taskPaste";
import type { Project } from "./rules";
import { dropAllowed, dropOrder } from "./dragOrder";

describe("task hand-off", () => {
  it.each([
    ["a marker alone on its line leaves nothing", "Fix it\n[Image #1]\nthen test", "Fix it\nthen test"],
    ["at the end", "see this [Image #2]", "see this"],
    ["before punctuation", "the bug [Image #1], and more", "the bug, and more"],
    ["between words a blank", "look[Image #3]here", "look here"],
    ["two markers on a line", "[Image #1] [Image #2]\nrest", "rest"],
    ["a look-alike stays", "[Image one] and [image #1]", "[Image one] and [image #1]"],
  ])("details without markers: %s", (_n, d, want) => expect(detailsWithoutMarkers(d)).toBe(want));

  it("an agent's label: the title trimmed and cut to 60 characters, 'todo' when blank", () => {
    expect(agentLabelForTask("   ")).toBe("todo");
    expect(agentLabelForTask("  fix the login  ")).toBe("fix the login");
    expect(agentLabelForTask("x".repeat(70))).toBe("x".repeat(60));
    expect([...agentLabelForTask("é".repeat(59) + "😀😀")].length).toBe(60);
  });

  it("a terminal's paste: markers out, images quoted, white space collapsed, end punctuation off, '. ' after", () => {
    expect(terminalTaskText("Fix   the\nbug [Image #1]!!", ["/a/b.png", "/c d/e.png"])).toBe("Fix the bug!! /a/b.png '/c d/e.png'. ");
    expect(terminalTaskText("Done?!\n\n", [])).toBe("Done. ");
  });

  it("reordering moves one card; out of range changes nothing", () => {
    expect(reorderedIds(["a", "b", "c"], 2, 0)).toEqual(["c", "a", "b"]);
    const same = ["a", "b"];
    expect(reorderedIds(same, 0, 5)).toBe(same);
  });

  it("disk usage lists the scope's agents, largest first", () => {
    const ps: Project[] = [
      { id: "p1", name: "one", path: "/1", agents: [{ id: "a", kind: "claude", label: "A", createdAt: 1 }, { id: "b", kind: "claude", label: "B", createdAt: 2 }] },
      { id: "p2", name: "two", path: "/2", agents: [{ id: "c", kind: "codex", label: "C", createdAt: 1 }] },
    ];
    const rows = [{ agentId: "a", divergedBytes: 1, cacheBytes: 1 }, { agentId: "b", divergedBytes: 10, cacheBytes: 0 }, { agentId: "c", divergedBytes: 5, cacheBytes: 0 }, { agentId: "gone", divergedBytes: 99, cacheBytes: 0 }];
    expect(usageInScope(rows, ps, "all").map((x) => x.agent.id)).toEqual(["b", "c", "a"]);
    expect(usageInScope(rows, ps, { project: "p2" }).map((x) => x.agent.id)).toEqual(["c"]);
    expect(usageInScope(rows, ps, "noProject")).toEqual([]);
    expect([formatBytes(512), formatBytes(1536), formatBytes(5 * 1024 ** 3)]).toEqual(["512 B", "1.5 KB", "5.0 GB"]);
  });
});

// A terminal that shows its prompt after `promptAfter` ms and echoes what
// was written, on a clock of its own.
function fakeTerminal(opts: { promptAfter: number; failWrites?: number; echo?: boolean }) {
  let now = 0;
  let screen = "";
  let fails = opts.failWrites ?? 0;
  const writes: string[] = [];
  const d: PasteDeps = {
    now: () => now,
    sleep: async (ms) => {
      now += ms;
    },
    invoke: (async (cmd: string, { data }: { data?: unknown }) => {
      if (cmd === "capture_pane") return (now >= opts.promptAfter ? "❯ " : "starting…") + screen;
      if (fails > 0) {
        fails--;
        throw new Error("ptyGone");
      }
      writes.push(String(data));
      if (opts.echo !== false) screen += String(data).replace(/\x1b\[20[01]~/g, "");
      return null;
    }) as PasteDeps["invoke"],
  };
  return { d, writes, at: () => now };
}

describe("pasting a task into a new terminal agent", () => {
  it("waits for the prompt, writes one bracketed paste and sees it", async () => {
    const t = fakeTerminal({ promptAfter: 1000 });
    expect(await pasteTaskPrompt(t.d, "a1", "do the thing. ")).toBeNull();
    expect(t.writes).toEqual(["\x1b[200~do the thing. \x1b[201~"]);
    expect(t.at()).toBe(1000);
  });
  it("a prompt that never shows: pasted anyway after the time-out", async () => {
    const t = fakeTerminal({ promptAfter: Infinity });
    expect(await pasteTaskPrompt(t.d, "a1", "late. ")).toBeNull();
    expect(t.writes).toHaveLength(1);
    expect(t.at()).toBeGreaterThanOrEqual(PROMPT_WAIT_MS);
  });
  it("a write that fails twice is tried a third time; three failures say so", async () => {
    const ok = fakeTerminal({ promptAfter: 0, failWrites: 2 });
    expect(await pasteTaskPrompt(ok.d, "a1", "x. ")).toBeNull();
    expect(ok.writes).toHaveLength(1);
    const bad = fakeTerminal({ promptAfter: 0, failWrites: 3 });
    expect(await pasteTaskPrompt(bad.d, "a1", "x. ")).toBe(PASTE_FAILED_TEXT);
  });
});

describe("dragging sidebar rows", () => {
  it.each([
    ["down past the next", ["a", "b", "c"], "a", "b", true, ["b", "a", "c"]],
    ["to the top", ["a", "b", "c"], "c", "a", false, ["c", "a", "b"]],
    ["onto its own place", ["a", "b", "c"], "a", "b", false, null],
    ["onto itself", ["a", "b"], "a", "a", true, null],
    ["onto a row not in the list", ["a", "b"], "a", "z", true, null],
  ])("%s", (_n, ids, d, t, after, want) => expect(dropOrder(ids as string[], d as string, t as string, after as boolean)).toEqual(want));
  it("an agent never lands in another project, nor on a project", () => {
    expect(dropAllowed({ kind: "a", id: "x", projectId: "p1" }, { kind: "a", id: "y", projectId: "p2" })).toBe(false);
    expect(dropAllowed({ kind: "a", id: "x", projectId: "p1" }, { kind: "p", id: "p1", projectId: "p1" })).toBe(false);
    expect(dropAllowed({ kind: "a", id: "x", projectId: "p1" }, { kind: "a", id: "y", projectId: "p1" })).toBe(true);
    expect(dropAllowed({ kind: "p", id: "p1", projectId: "p1" }, { kind: "p", id: "p2", projectId: "p2" })).toBe(true);
  });
});
