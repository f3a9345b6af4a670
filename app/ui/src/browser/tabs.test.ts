import { describe, expect, it } from "vitest";
import { EMPTY_DOCK, reduceTabs, statePatch, syncList, type DockState, type TabAction } from "./tabs";
import { downloadFrom, downloadProgressText, downloadText, heldRefusal, heldText, profileLabel } from "./texts";

const run = (actions: TabAction[], from: DockState = EMPTY_DOCK) => actions.reduce(reduceTabs, from);
const ids = (s: DockState) => s.tabs.map((t) => t.id);

describe("tab reducer", () => {
  const three = run([
    { type: "openLink", url: "https://a.com", id: "a" },
    { type: "openLink", url: "https://b.com", id: "b" },
    { type: "newTab", id: "c" },
  ]);

  it("opens links once, blank tabs not loading", () => {
    expect(ids(three)).toEqual(["a", "b", "c"]);
    expect(three.activeTabId).toBe("c");
    expect(three.tabs.map((t) => t.loading)).toEqual([true, true, false]);
    const again = reduceTabs(three, { type: "openLink", url: "https://a.com", id: "z" });
    expect(ids(again)).toEqual(["a", "b", "c"]);
    expect(again.activeTabId).toBe("a");
  });

  it.each([
    ["the active middle tab: the one that took its place", "b", "b", ["a", "c"], "c"],
    ["the active last tab: the one before", "c", "c", ["a", "b"], "b"],
    ["an inactive tab: the active one stays", "c", "a", ["b", "c"], "c"],
  ])("closing %s", (_n, active, close, left, next) => {
    const s = run([{ type: "activate", tabId: active }, { type: "close", tabId: close }], three);
    expect(ids(s)).toEqual(left);
    expect(s.activeTabId).toBe(next);
  });

  it("refuses closing a held tab, and adds an unknown held tab", () => {
    const held = run([{ type: "hold", tabId: "b", held: true }, { type: "close", tabId: "b" }], three);
    expect(ids(held)).toEqual(["a", "b", "c"]);
    expect(held.tabs[1]!.held).toBe(true);
    const added = reduceTabs(held, { type: "hold", tabId: "agent-1", held: true, url: "https://x.dev/" });
    expect(added.tabs.at(-1)).toMatchObject({ id: "agent-1", held: true, url: "https://x.dev/" });
    expect(reduceTabs(held, { type: "hold", tabId: "ghost", held: false })).toBe(held);
  });

  it("closing the last tab leaves no active tab", () => {
    const s = run([{ type: "newTab", id: "x" }, { type: "close", tabId: "x" }]);
    expect(s).toEqual({ tabs: [], activeTabId: null, fullscreen: false });
  });

  it("navigates: a new sequence, loading, title and error cleared", () => {
    const s = run(
      [
        { type: "state", tabId: "a", patch: { title: "A", loading: false, error: "loadFailed" } },
        { type: "navigate", tabId: "a", url: "https://a.com/next" },
      ],
      three,
    );
    expect(s.tabs[0]).toMatchObject({ url: "https://a.com/next", navSeq: 1, loading: true, title: "", error: null });
  });

  it("reconciles the snapshot: held per snapshot, touched tabs kept, unknown tabs added", () => {
    const touched = run([{ type: "hold", tabId: "a", held: false }], three);
    const s = reduceTabs(touched, {
      type: "reconcile",
      tabs: [
        { id: "a", url: "https://a.com" },
        { id: "b", url: "https://b.com" },
        { id: "d", url: "https://d.com", title: "D" },
      ],
      held: ["a", "b", "d"],
      keep: ["a"],
    });
    expect(s.tabs.map((t) => [t.id, t.held])).toEqual([
      ["a", false],
      ["b", true],
      ["c", false],
      ["d", true],
    ]);
    expect(s.tabs.at(-1)!.title).toBe("D");
  });

  const blank = run([{ type: "newTab", id: "n" }]);
  const agentTabs = [{ id: "x", url: "https://x.com", title: "X" }, { id: "y", url: "https://y.com" }];
  it.each([
    ["a blank dock, the agent in y: y shown, the blank tab gone", blank, ["y"], ["x", "y"], "y"],
    ["a blank dock, nothing held: the last tab shown, the blank tab gone", blank, [], ["x", "y"], "y"],
    ["the user's tabs, the agent in x: x shown beside them", three, ["x"], ["a", "b", "c", "x", "y"], "x"],
    ["the user's tabs, nothing held: theirs stays shown", three, [], ["a", "b", "c", "x", "y"], "c"],
  ])("the dock opening on %s", (_n, from, held, left, shown) => {
    const s = reduceTabs(from, { type: "reconcile", tabs: agentTabs, held, keep: [], opening: true });
    expect(ids(s)).toEqual(left);
    expect(s.activeTabId).toBe(shown);
  });

  it("makes the last tab active when none is, and syncs each tab's facts", () => {
    const s = reduceTabs({ ...three, activeTabId: "gone" }, { type: "fullscreen", on: true });
    expect(s.activeTabId).toBe("c");
    expect(s.fullscreen).toBe(true);
    expect(syncList(s)).toEqual([
      { id: "a", url: "https://a.com", title: "", active: false },
      { id: "b", url: "https://b.com", title: "", active: false },
      { id: "c", url: "about:blank", title: "", active: true },
    ]);
  });

  it("patches tab state from browser:state, an error meaning a failed load", () => {
    expect(statePatch({ url: "https://a.com/", title: "A", loading: false, canGoBack: true, error: "net::ERR" })).toEqual({
      stalled: false,
      url: "https://a.com/",
      title: "A",
      loading: false,
      canGoBack: true,
      error: "loadFailed",
    });
    expect(statePatch({ error: null }).error).toBeNull();
    expect(statePatch({ error: "crashed" }).error).toBe("crashed");
  });
});

describe("dock texts", () => {
  it.each([
    [{ fileName: "a.zip", outcome: "started" }, null, "Downloading a.zip…"],
    [{ fileName: "a.zip", outcome: "started" }, "40%", "Downloading a.zip — 40%"],
    [{ fileName: "a.zip", outcome: "finished", path: "/d/a.zip" }, null, "Downloaded a.zip"],
    [{ fileName: "a.zip", outcome: "failed" }, null, "Download failed: a.zip"],
    [{ fileName: "a.zip", outcome: "interrupted", host: "unknown" }, null, "Download stopped: a.zip"],
    [{ fileName: "a.zip", outcome: "blocked", host: "evil.test", blockId: "b1" }, null, "Blocked an automatic download from evil.test"],
    [{ fileName: "a.zip", outcome: "blocked", host: "unknown" }, null, "Blocked an automatic download from this site"],
  ])("download %j", (p, progress, text) => expect(downloadText(downloadFrom(p, 1)!, progress)).toBe(text));

  it.each([
    [0, null],
    [-1, null],
    ["12", null],
    [512, "512 B"],
    [40960, "40 KB"],
    [3 * 1024 * 1024 + 512 * 1024, "3.5 MB"],
  ])("progress %j", (v, text) => expect(downloadProgressText(v)).toBe(text));

  it.each([
    ["Claude", "Claude is working in this tab"],
    ["Codex", "Codex is working in this tab"],
    ["Rere Doru", "Rere Doru is working in this tab"],
  ])("a held tab of a %s agent names its harness", (harness, text) => expect(heldText(harness)).toBe(text));

  it("names held refusals and cuts long profile names", () => {
    expect(heldRefusal("close", "Claude")).toBe("Claude is working in this tab — close is disabled until the release");
    expect(heldRefusal("address", "Codex")).toBe("Codex is working in this tab — the address bar is locked until the release");
    expect(profileLabel("Work")).toBe("Browser profile: Work");
    expect(profileLabel("A very long profile name")).toBe("Browser profile: A very long prof…");
    expect(profileLabel("exactly16chars!!")).toBe("Browser profile: exactly16chars!!");
  });
});
