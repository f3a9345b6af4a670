import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { UiStateStore, type UiPatch } from "./uiStateStore";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function backend(loadValue: unknown = { activeAgentId: null, composerDrafts: {}, savedDrafts: {} }) {
  const patches: { at: number; patch: UiPatch }[] = [];
  let failures = 0;
  let file: unknown = loadValue;
  const b = {
    patches,
    failNext(n: number) {
      failures = n;
    },
    setFile(v: unknown) {
      file = v;
    },
    load: vi.fn(async () => file),
    patch: vi.fn(async (p: UiPatch) => {
      patches.push({ at: Date.now(), patch: p });
      if (failures > 0) {
        failures--;
        throw new Error("disk full");
      }
    }),
  };
  return b;
}

describe("UI state store", () => {
  test("changes within 400 ms are written as one patch", async () => {
    const b = backend();
    const s = new UiStateStore(b);
    await s.load();
    s.setDraft("a", "he");
    s.setDraft("a", "hello");
    s.setActive("a");
    await vi.advanceTimersByTimeAsync(399);
    expect(b.patches).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(b.patches.map((p) => p.patch)).toEqual([{ composerDrafts: { a: "hello" }, activeAgentId: "a" }]);
  });

  test("a failing write is retried after 2, 4 and 8 s, with the edits made meanwhile", async () => {
    const b = backend();
    const s = new UiStateStore(b);
    await s.load();
    b.failNext(3);
    const t0 = Date.now();
    s.setDraft("a", "one");
    await vi.advanceTimersByTimeAsync(400);
    s.setDraft("b", "two");
    await vi.advanceTimersByTimeAsync(2000);
    s.setDraft("a", "three");
    await vi.advanceTimersByTimeAsync(4000);
    await vi.advanceTimersByTimeAsync(8000);
    expect(b.patches.map((p) => p.at - t0)).toEqual([400, 2400, 6400, 14400]);
    expect(b.patches[3].patch).toEqual({ composerDrafts: { a: "three", b: "two" } });
    // In memory all along.
    expect(s.draft("a")).toBe("three");
    // A success brings back the short batch.
    s.setDraft("c", "x");
    await vi.advanceTimersByTimeAsync(400);
    expect(b.patches).toHaveLength(5);
  });

  test("a reload from elsewhere keeps local edits not yet written and those written since it began", async () => {
    const b = backend({ activeAgentId: "x", composerDrafts: { other: "kept" }, savedDrafts: {} });
    const s = new UiStateStore(b);
    await s.load();
    s.setDraft("a", "typed here");
    // The file changed elsewhere; the local edit is still pending.
    b.setFile({ activeAgentId: "y", composerDrafts: { other: "changed" }, savedDrafts: {} });
    await s.load();
    expect(s.get().composerDrafts).toEqual({ other: "changed", a: "typed here" });
    expect(s.get().activeAgentId).toBe("y");
  });

  test("an older load's answer never overwrites a newer one", async () => {
    const b = backend();
    let release: (v: unknown) => void = () => {};
    b.load.mockImplementationOnce(() => new Promise((r) => (release = r)));
    b.load.mockImplementationOnce(async () => ({ activeAgentId: "new", composerDrafts: {}, savedDrafts: {} }));
    const s = new UiStateStore(b);
    const first = s.load();
    await s.load();
    release({ activeAgentId: "old", composerDrafts: {}, savedDrafts: {} });
    await first;
    expect(s.active()).toBe("new");
  });

  test("drafts: cut at 100,000 code points, empty removes, saved drafts move to the end and stay at 20", async () => {
    const b = backend();
    const s = new UiStateStore(b);
    await s.load();
    s.setDraft("a", "😀".repeat(100_001));
    expect(Array.from(s.draft("a"))).toHaveLength(100_000);
    s.setDraft("a", "");
    expect("a" in s.get().composerDrafts).toBe(false);
    for (let i = 0; i < 22; i++) s.saveDraft("a", `d${i}`);
    s.saveDraft("a", "d5");
    expect(s.saved("a")).toHaveLength(20);
    expect(s.saved("a").at(-1)).toBe("d5");
    expect(s.saveDraft("a", "  ")).toBe(false);
    expect(s.saveDraft("a", "x".repeat(20_001))).toBe(false);
    s.clearDrafts("a");
    expect(s.saved("a")).toEqual([]);
  });

  test("a read-only store changes memory and writes nothing; a failed load stays writable", async () => {
    const ro = backend({ activeAgentId: null, composerDrafts: {}, savedDrafts: {}, readOnly: true });
    const s = new UiStateStore(ro);
    await s.load();
    s.setDraft("a", "x");
    await vi.advanceTimersByTimeAsync(5000);
    expect(ro.patches).toHaveLength(0);
    expect(s.draft("a")).toBe("x");

    const bad = backend();
    bad.load.mockRejectedValueOnce(new Error("no"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = new UiStateStore(bad);
    await t.load();
    expect(warn).toHaveBeenCalledWith("[vuvudazid] ui_state.load failed; drafts stay in memory for this run");
    t.setDraft("a", "y");
    await vi.advanceTimersByTimeAsync(400);
    expect(bad.patches).toHaveLength(1);
    warn.mockRestore();
  });
});
