// The Runtime page's Claude Code block: one version on every device, as
// the page words the status of `claude_cli_status`.
export type Device = { id: string; label: string; state: string; version: string | null; error: string | null };
export type CliStatus = { devices: Device[]; target: string | null; targetSource: string | null; syncing: boolean; checkedAtMs: number | null };

// Accepted only when `devices` is a list.
export function asCliStatus(v: unknown): CliStatus | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.devices)) return null;
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  return {
    devices: o.devices
      .filter((d): d is Record<string, unknown> => typeof d === "object" && d !== null)
      .map((d) => ({ id: String(d.id ?? ""), label: String(d.label ?? d.id ?? ""), state: String(d.state ?? ""), version: text(d.version), error: text(d.error) })),
    target: text(o.target),
    targetSource: text(o.targetSource),
    syncing: o.syncing === true,
    checkedAtMs: typeof o.checkedAtMs === "number" ? o.checkedAtMs : null,
  };
}

export function cliAge(ms: number, now: number): string {
  const s = Math.max(0, (now - ms) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

export function cliSummary(s: CliStatus, now: number): { text: string; warn: boolean } {
  if (s.devices.length === 0) return { text: "Checking…", warn: false };
  if (!s.target) return s.syncing ? { text: "Checking…", warn: false } : { text: "No version found — the release feed and every device were unreachable", warn: true };
  const newest = s.targetSource === "newestDevice";
  let text = `Keeping every device on ${s.target}${newest ? " (newest on your devices — the release feed was unreachable)" : " (latest release)"}`;
  if (s.syncing) text += " · checking now";
  else if (s.checkedAtMs !== null) text += ` · checked ${cliAge(s.checkedAtMs, now)}`;
  return { text, warn: newest };
}

// One device's line, off Windows (where This PC's engine words it).
export function deviceText(d: Device): { text: string; warn: boolean } {
  const v = d.version ?? "unknown version";
  switch (d.state) {
    case "current":
      return { text: `${v} · up to date`, warn: false };
    case "ahead":
      return { text: `${v} · newer than the target, left as is`, warn: false };
    case "behind":
      return { text: `${v} · update pending`, warn: true };
    case "updating":
      return { text: `${v} · updating…`, warn: false };
    case "failed":
      return { text: `${v} · update failed${d.error ? `: ${d.error}` : ""}`, warn: true };
    case "notInstalled":
      return { text: "Claude Code not installed", warn: true };
    case "unreachable":
      return { text: "Unreachable — will retry at the next check", warn: true };
    default:
      return { text: v, warn: false };
  }
}

// On Windows the device "local" is This PC's Linux engine: Windows itself
// runs no Claude Code, so a missing CLI there is worded by whether This PC
// is set up yet.
export type CardSide = { windows: boolean; thisPcReady: boolean; syncing: boolean };

export function deviceName(d: Device, side: CardSide): string {
  return side.windows && d.id === "local" ? "This PC" : d.label;
}

export function deviceLine(d: Device, side: CardSide): { text: string; warn: boolean } {
  if (!side.windows || d.id !== "local") return deviceText(d);
  const v = d.version ?? "unknown version";
  if (d.state === "notInstalled") {
    if (side.thisPcReady && side.syncing) return { text: "Checking This PC's engine…", warn: false };
    if (side.thisPcReady) return { text: "Not found in This PC's engine · Windows itself doesn't need it", warn: true };
    return { text: "Installed when This PC is set up · Windows itself doesn't need it", warn: false };
  }
  if (d.state === "failed") return { text: `${v} · update failed in This PC's engine${d.error ? `: ${d.error}` : ""}`, warn: true };
  return deviceText(d);
}
