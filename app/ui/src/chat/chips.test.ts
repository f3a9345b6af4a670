import { describe, expect, test } from "vitest";
import type { ResultOf } from "../client/commands";
import { quotaFromAnswer } from "./reducer";
import { compactCount, contextChip, dockWidth, paceChip, pct, quotaDelay, ratioText, scopedChip, sessionChip, shortDuration, weeklyChip, weeklyTarget } from "./chips";

const now = 1_900_000_000;
const win = (percent: number, left: number | null, at = now) => ({ percent, resetsAt: left === null ? null : now + left, at });

describe("session and pace chips", () => {
  test("40% spent with 3 hours left: runway 3h at 1x", () => {
    const c = paceChip(win(40, 3 * 3600), now);
    expect(c.text).toBe("~3h (1x)");
    expect(c.hint).toMatch(/At or above 1x — the window resets before the quota runs out\.$/);
    expect(c.tone).toBe("normal");
  });
  test.each<[number, number | null, string]>([
    [90, 3600, "~26m (0.4x)"],
    [0, 3600, "pace —"],
    [100, 3600, "pace —"],
    [50, 17_900, "pace —"],
    [50, null, "pace —"],
    [1, 100, "~492.2h (99x)"],
  ])("pace %d%% with %s s left", (p, left, want) => expect(paceChip(win(p, left), now).text).toBe(want));
  test.each<[number | null, number | null, string, string]>([
    [null, null, "session —", "normal"],
    [55.555, null, "55.56%", "warn"],
    [81, 0, "reset", "normal"],
    [81, 5400, "1.5h (81%)", "crit"],
    [10, 1800, "30m (10%)", "normal"],
  ])("session %s%% %s", (p, left, text, tone) => {
    const c = sessionChip(p === null ? null : win(p, left), now);
    expect([c.text, c.tone]).toEqual([text, tone]);
  });
  test("numbers", () => {
    expect(shortDuration(3 * 3600 + 359)).toBe("3h");
    expect(shortDuration(3 * 3600 + 360)).toBe("3.1h");
    expect(ratioText(Infinity)).toBe("99x");
    expect(ratioText(12.9)).toBe("12x");
    expect(pct(NaN)).toBe("—");
  });
});

describe("weekly chip", () => {
  test("third day of a week that began on a Friday: weekdays full, weekends a third", () => {
    // A Friday at local midnight, so every day's noon falls on its own weekday.
    const fri = new Date(2026, 0, 2, 0, 0, 0).getTime() / 1000;
    const resetsAt = fri + 604_800;
    const t = weeklyTarget(resetsAt, fri + 2 * 86_400 + 3600);
    expect(t).toBeCloseTo(((1 + 1 / 3 + 1 / 3) * 100) / (5 + 2 / 3), 6);
    expect(pct(t)).toBe("29.41");
    const c = weeklyChip({ percent: 20, resetsAt, at: 0 }, fri + 2 * 86_400 + 3600);
    expect(c.text).toBe("wk 20 (119h) · 9.41%");
    expect(c.hint).toMatch(/so there is 9\.41% of this week's limit still going spare today\.$/);
    expect(weeklyChip({ percent: 40, resetsAt, at: 0 }, fri + 2 * 86_400).hint).toMatch(/so you are 10\.59% ahead of that pace\.$/);
  });
  test("no reading, no reset, rolled over", () => {
    expect(weeklyChip(null, now).text).toBe("wk —");
    expect(weeklyChip(win(3, null), now).text).toBe("wk 3");
    expect(weeklyChip(win(3, -1), now).text).toBe("wk reset");
  });
});

describe("context chip and dock", () => {
  test.each<[number | null, number | null, string]>([
    [null, 200000, "context —"],
    [999, null, "999"],
    [12_345, null, "12K"],
    [1_234_567, 2_000_000, "1.2M/2.0M"],
    [50_000, 200_000, "50K/200K"],
  ])("%s of %s", (t, w, want) => expect(contextChip(t, w).text).toBe(want));
  test("hint groups digits", () => {
    expect(contextChip(1_234_567, 2_000_000).hint).toBe("About 1,234,567 of 2,000,000 tokens, measured at the end of the last turn (best effort — it lags by one turn).");
    expect(compactCount(999_499)).toBe("999K");
  });
  test.each([
    [0.1, 1000, 288],
    [0.34, 1000, 340],
    [0.9, 1000, 750],
    [0.5, 0, 0],
    [0.1, 400, 160],
  ])("dock fraction %d of %d px is %d", (f, w, want) => expect(dockWidth(f, w)).toBe(want));
});

describe("usage readings from the usage service", () => {
  test("gui_quota's answer becomes the chips' windows, dated by its age", () => {
    const now = 1_800_000_000_000;
    const q = quotaFromAnswer({ fiveHour: { percent: 40, resetsAt: 1_800_010_800, label: null }, sevenDay: null, scoped: { percent: 12.5, resetsAt: null, label: "Opus" }, ageMs: 30_000 }, now);
    expect(q).toEqual({
      fiveHour: { percent: 40, resetsAt: 1_800_010_800, at: now - 30_000 },
      sevenDay: null,
      scoped: { percent: 12.5, resetsAt: null, at: now - 30_000, label: "Opus" },
    });
    expect(sessionChip(q!.fiveHour ?? null, 1_800_000_000).text).toBe("3h (40%)");
    expect(quotaFromAnswer(null, now)).toBeNull();
    expect(quotaFromAnswer({ fiveHour: { percent: "40" }, ageMs: -5 }, now)).toEqual({ fiveHour: null, sevenDay: null });
  });
  test("a percent the native side could not write (null) shows no chip, as a missing one", () => {
    const now = 1_800_000_000_000;
    const answer: ResultOf<"gui_quota"> = {
      fiveHour: { percent: null, resetsAt: null, label: null },
      sevenDay: { percent: 7, resetsAt: null, label: null },
      scoped: { percent: null, resetsAt: null, label: "Opus" },
      ageMs: 0,
    };
    expect(quotaFromAnswer(answer, now)).toEqual({ fiveHour: null, sevenDay: { percent: 7, resetsAt: null, at: now } });
  });
  test.each([
    [1, false, 2000],
    [3, false, 10_000],
    [4, false, 60_000],
    [1, true, 60_000],
  ])("after %i asks (reading: %s) the next comes in %i ms", (n, have, ms) => expect(quotaDelay(n, have)).toBe(ms));
});

describe("scoped weekly chip", () => {
  test("shows the scoped limit with its reset, hides it once rolled over, and says when the reading is stale", () => {
    const ms = now * 1000;
    const fresh = scopedChip({ percent: 12.5, resetsAt: now + 2 * 86_400, at: ms - 30_000, label: "Opus" }, now, ms);
    expect(fresh).toEqual({ text: "Opus 12.5", hint: "12.5% of the weekly limit scoped to Opus is spent; it resets in 2d0h.", tone: "normal" });
    expect(scopedChip({ percent: 90, resetsAt: null, at: ms, label: "Opus" }, now, ms)).toMatchObject({ hint: "90% of the weekly limit scoped to Opus is spent.", tone: "crit" });
    expect(scopedChip({ percent: 12.5, resetsAt: now - 1, at: ms, label: "Opus" }, now, ms)).toBeNull();
    expect(scopedChip(null, now, ms)).toBeNull();
    const stale = scopedChip({ percent: 60, resetsAt: null, at: ms - 600_000, label: "Opus" }, now, ms);
    expect(stale?.hint).toBe("60% of the weekly limit scoped to Opus is spent. Measured 10m ago — the usage endpoint has not answered since, so this figure may have moved.");
  });
});
