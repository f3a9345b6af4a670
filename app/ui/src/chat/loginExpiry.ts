// The notice that a harness's sign-in runs out soon, and when a dismissed
// one comes back: only for another expiry, or fewer days left.
export type LoginExpiry = { daysLeft: number; expiresAtMs: number };
export const DISMISSED_KEY = "quorrin:loginExpiryDismissed";
export const EXPIRY_POLL_MS = 30 * 60 * 1000;

export function asLoginExpiry(v: unknown): LoginExpiry | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.daysLeft !== "number" || typeof o.expiresAtMs !== "number" || !Number.isFinite(o.daysLeft) || !Number.isFinite(o.expiresAtMs)) return null;
  return { daysLeft: o.daysLeft, expiresAtMs: o.expiresAtMs };
}

export function expiryShown(e: LoginExpiry | null, dismissed: LoginExpiry | null): boolean {
  if (!e) return false;
  if (!dismissed) return true;
  return e.expiresAtMs !== dismissed.expiresAtMs || e.daysLeft < dismissed.daysLeft;
}

export const expiryText = (e: LoginExpiry) => `Your login expires in ${e.daysLeft} ${e.daysLeft === 1 ? "day" : "days"}`;

export function readDismissed(store: Storage): LoginExpiry | null {
  try {
    return asLoginExpiry(JSON.parse(store.getItem(DISMISSED_KEY) ?? "null"));
  } catch {
    return null;
  }
}
export function writeDismissed(store: Storage, e: LoginExpiry): void {
  try {
    store.setItem(DISMISSED_KEY, JSON.stringify({ expiresAtMs: e.expiresAtMs, daysLeft: e.daysLeft }));
  } catch {
    console.warn("[vuvudazid] failed to store the dismissed login expiry");
  }
}
