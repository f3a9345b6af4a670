// The arithmetic and words of the status chips under the composer: the
// 5-hour session window, its burn rate, the weekly window and the context.
import type { QuotaWindow } from "./state";
export { dockWidth } from "../browser/dockWidth";

export type Chip = { text: string; hint: string; tone: "normal" | "warn" | "crit" };

export function tone(percent: number): Chip["tone"] {
  return percent > 80 ? "crit" : percent > 50 ? "warn" : "normal";
}

export function pct(p: number): string {
  if (!Number.isFinite(p)) return "—";
  return String(Math.round(p * 100) / 100);
}

// Compact: minutes under an hour, else hours with one decimal, cut.
export function shortDuration(secs: number): string {
  if (secs < 3600) return `${Math.floor(secs / 60)}m`;
  const tenths = Math.floor(secs / 360) / 10;
  return `${Number.isInteger(tenths) ? tenths.toFixed(0) : tenths.toFixed(1)}h`;
}
export function longDuration(secs: number): string {
  const m = Math.floor(secs / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h${m % 60}m`;
  return `${Math.floor(h / 24)}d${h % 24}h`;
}

const FIVE_H = 18_000;
const WEEK = 604_800;

export function sessionChip(w: QuotaWindow | null, now: number): Chip {
  if (!w)
    return { text: "session —", hint: "The 5-hour usage window is unknown: Claude states it once per turn, and no turn has reported one yet in this pane.", tone: "normal" };
  const p = pct(w.percent);
  if (w.resetsAt === null) return { text: `${p}%`, hint: `${p}% of the 5-hour usage window is spent. When it resets was not reported.`, tone: tone(w.percent) };
  const left = w.resetsAt - now;
  if (left <= 0)
    return {
      text: "reset",
      hint: "The 5-hour usage window has rolled over since this reading, so the percentage no longer describes it. The next turn reports the new one.",
      tone: "normal",
    };
  return { text: `${shortDuration(left)} (${p}%)`, hint: `${p}% of the 5-hour usage window is spent, and it resets in ${longDuration(left)}`, tone: tone(w.percent) };
}

export function ratioText(r: number): string {
  if (!Number.isFinite(r) || r >= 99) return "99x";
  if (r >= 10) return `${Math.floor(r)}x`;
  const one = Math.round(r * 10) / 10;
  return `${Number.isInteger(one) ? one.toFixed(0) : one.toFixed(1)}x`;
}

export function paceChip(w: QuotaWindow | null, now: number): Chip {
  const none = (hint: string): Chip => ({ text: "pace —", hint, tone: "normal" });
  if (!w) return none("Burn rate is unknown until the 5-hour usage window has been reported.");
  if (w.resetsAt === null || w.resetsAt - now <= 0) return none("Burn rate needs the time left in the 5-hour window, which was not reported.");
  if (w.percent <= 0) return none("Nothing has been spent in this 5-hour window yet, so there is no rate to project.");
  if (w.percent >= 100) return none("The 5-hour window is fully spent, so there is no runway left to project.");
  const left = w.resetsAt - now;
  const elapsed = FIVE_H - left;
  if (elapsed < 300) return none("The 5-hour window has only just started, so there is not yet a rate to project.");
  const runway = Math.round((elapsed * (100 - w.percent)) / w.percent);
  const ratio = runway / left;
  const below = ratio < 1;
  return {
    text: `~${shortDuration(runway)} (${ratioText(ratio)})`,
    hint: `At the current rate the quota lasts ${longDuration(runway)}, and the window resets in ${longDuration(left)}. ${
      below ? "Below 1x — the quota runs out before the window resets." : "At or above 1x — the window resets before the quota runs out."
    }`,
    tone: below ? "crit" : "normal",
  };
}

// Today's target: weekdays at full burn, weekends at a third.
export function weeklyTarget(resetsAt: number, now: number): number {
  const start = resetsAt - WEEK;
  const d = Math.min(7, Math.max(1, Math.floor((now - start) / 86_400) + 1));
  let sum = 0;
  for (let i = 0; i < d; i++) {
    const day = new Date((start + i * 86_400 + 12 * 3600) * 1000).getDay();
    sum += day === 0 || day === 6 ? 1 / 3 : 1;
  }
  return (sum * 100) / (5 + 2 / 3);
}

export function weeklyChip(w: QuotaWindow | null, now: number): Chip {
  if (!w) return { text: "wk —", hint: "The weekly usage window is unknown: no turn has reported one yet in this pane.", tone: "normal" };
  const p = pct(w.percent);
  if (w.resetsAt === null) return { text: `wk ${p}`, hint: `${p}% of the weekly usage window is spent. When it resets was not reported.`, tone: tone(w.percent) };
  const left = w.resetsAt - now;
  if (left <= 0)
    return {
      text: "wk reset",
      hint: "The weekly usage window has rolled over since this reading, so the percentage no longer describes it. The next turn reports the new one.",
      tone: "normal",
    };
  const target = weeklyTarget(w.resetsAt, now);
  const spare = target - w.percent;
  const hint =
    `Pacing weekdays at full burn and weekends at a third would have used ${pct(target)}% by the end of today` +
    (target >= w.percent ? `, so there is ${pct(spare)}% of this week's limit still going spare today.` : `, so you are ${pct(-spare)}% ahead of that pace.`);
  return { text: `wk ${p} (${shortDuration(left)}) · ${pct(spare)}%`, hint, tone: tone(w.percent) };
}

// A weekly limit the harness scopes to one model family: gone once its
// window has rolled over; a reading the endpoint has not renewed for five
// minutes says how old it is.
export function scopedChip(w: (QuotaWindow & { label: string }) | null, now: number, nowMs: number): Chip | null {
  if (!w) return null;
  const left = w.resetsAt === null ? null : w.resetsAt - now;
  if (left !== null && left <= 0) return null;
  const p = pct(w.percent);
  let hint = `${p}% of the weekly limit scoped to ${w.label} is spent` + (left === null ? "." : `; it resets in ${longDuration(left)}.`);
  const age = Math.floor((nowMs - w.at) / 1000);
  if (age > 300) hint += ` Measured ${longDuration(age)} ago — the usage endpoint has not answered since, so this figure may have moved.`;
  return { text: `${w.label} ${p}`, hint, tone: tone(w.percent) };
}

export function compactCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${Math.round(n / 1000)}K`;
  return `${(Math.round(n / 100_000) / 10).toFixed(1)}M`;
}

export function contextChip(tokens: number | null, window: number | null): Chip {
  if (tokens === null)
    return { text: "context —", hint: "Context usage is unknown: Claude reports it only when a turn reaches the model, and no such turn has finished yet.", tone: "normal" };
  const g = (n: number) => n.toLocaleString("en-US");
  if (!window)
    return {
      text: compactCount(tokens),
      hint: `About ${g(tokens)} tokens, read back from the transcript's last model call. A transcript does not record the context window; the next finished turn supplies one.`,
      tone: "normal",
    };
  return {
    text: `${compactCount(tokens)}/${compactCount(window)}`,
    hint: `About ${g(tokens)} of ${g(window)} tokens, measured at the end of the last turn (best effort — it lags by one turn).`,
    tone: tone((tokens / window) * 100),
  };
}

// When the pane asks `gui_quota` again: the native side answers from memory
// and fetches in the background, so a pane without a reading asks again
// soon (2 s, 5 s, 10 s), then once a minute; one with a reading once a
// minute, which keeps the chips within the service's two-minute refresh.
export const QUOTA_POLL_MS = 60_000;
const QUOTA_EARLY_MS = [2000, 5000, 10_000];
export function quotaDelay(asked: number, haveReading: boolean): number {
  if (haveReading) return QUOTA_POLL_MS;
  return QUOTA_EARLY_MS[asked - 1] ?? QUOTA_POLL_MS;
}
