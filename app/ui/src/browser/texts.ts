// The browser dock's words.

// A held tab names the agent's harness as the chat shows it ("Claude",
// "Codex", "Rere Doru"), as the shield over the tab does.
export function heldText(harness: string): string {
  return `${harness} is working in this tab`;
}
export type HeldRefusal = "close" | "navigation" | "reload" | "stop" | "address" | "profile";
export function heldRefusal(what: HeldRefusal, harness: string): string {
  const held = heldText(harness);
  if (what === "address") return `${held} — the address bar is locked until the release`;
  if (what === "profile") return `${held} — the profile is locked until the release`;
  return `${held} — ${what} is disabled until the release`;
}

// Why the app would not open an address, in the dock's page area.
export function openRefusalText(word: string, url: string): string {
  if (word === "ownOrigin") return `${url} was not opened: it is Quorrin's own address, which its browser never loads.`;
  if (word === "unsafeScheme") return `${url} was not opened: only web addresses (http and https) open in this browser.`;
  if (word === "unknownAgent") return `${url} was not opened: this agent is no longer known to Quorrin.`;
  if (word === "profileUnknown") return `${url} was not opened: its browser profile was removed.`;
  return `${url} was not opened (${word}).`;
}

// `refusal`: why the last Allow of a blocked download did not let it through.
export type Download = { id: string; fileName: string; outcome: string; path: string | null; host: string | null; blockId: string | null; refusal?: string | null };

export function downloadFrom(p: Record<string, unknown>, now: number): Download | null {
  const fileName = typeof p.fileName === "string" ? p.fileName : "";
  const outcome = typeof p.outcome === "string" ? p.outcome : "";
  if (outcome === "") return null;
  return {
    id: `${now}-${fileName}`,
    fileName,
    outcome,
    path: typeof p.path === "string" ? p.path : null,
    host: typeof p.host === "string" && p.host !== "" && p.host !== "unknown" ? p.host : null,
    blockId: typeof p.blockId === "string" ? p.blockId : null,
  };
}

// The size written so far, as the progress query answers it (bytes).
export function downloadProgressText(v: unknown): string | null {
  if (typeof v !== "number" || !Number.isFinite(v) || v <= 0) return null;
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${Math.round(v / 1024)} KB`;
  return `${(v / (1024 * 1024)).toFixed(1)} MB`;
}

export function downloadText(d: Download, progress?: string | null): string {
  switch (d.outcome) {
    case "started":
      return progress ? `Downloading ${d.fileName} — ${progress}` : `Downloading ${d.fileName}…`;
    case "finished":
      return `Downloaded ${d.fileName}`;
    case "failed":
      return `Download failed: ${d.fileName}`;
    case "interrupted":
      return `Download stopped: ${d.fileName}`;
    case "expired":
      return `Download expired: ${d.fileName}`;
    case "blocked":
      return `Blocked an automatic download from ${d.host ?? "this site"}`;
    default:
      return `Download ${d.outcome}: ${d.fileName}`;
  }
}

// The app's refusal of an Allow, as the notice says it. A block the app no
// longer knows has expired and is not offered again.
export function unblockRefusalText(word: string): string {
  switch (word) {
    case "notLiveWebview":
      return "The tab that started it is not open right now. Allow again once it is.";
    case "navigateFailed":
      return "The page could not ask for it again. Allow again to retry.";
    default:
      return `Could not allow it (${word}). Allow again to retry.`;
  }
}

export const PROFILE_HINT = "Each profile keeps separate logins and cookies.";
export function profileLabel(name: string): string {
  const chars = [...name];
  return `Browser profile: ${chars.length > 16 ? chars.slice(0, 16).join("") + "…" : name}`;
}

export const PASSKEY_TEXT = "Passkeys don't work in this browser. Choose another sign-in method.";
export const SLOW_TEXT = "This page is taking a while to load.";
