// Refusal codes arrive as a rejection text: "code" or "code:" + detail.
// Known codes become the user's text; anything else is shown as it is.
const FOLDER_IN_USE =
  "Something is still running in the folder being removed — a terminal, a command, or a process started there — so nothing was changed. Stop it, then try again.";
const TEXTS: [string[], string][] = [
  [["distroMissing", "distroBroken", "thisPcNotSetUp"], "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
  [["vuvudazidNewerSchema"], "This vuvudazid was saved by a newer version of the app. Update this app to continue."],
  [["vuvudazidReadOnly"], "This vuvudazid is read-only for now: Quorrin's engine is not answering, so nothing was saved. It reconnects by itself."],
  [["vuvudazidUnreadable"], "Couldn't read the vuvudazid file, so nothing was saved. Check the file's permissions, then retry."],
  [["childReleaseUnconfirmed"], "This thread's Claude is still shutting down, so nothing was changed. Try again in a moment."],
  [["targetBindFailed"], "Couldn't save where this thread runs, so the message wasn't sent. It's back in the composer — try again."],
  [["ownershipUnavailable"], "Couldn't lock this thread for this window, so nothing was changed. Try again."],
  [["folderInUse"], FOLDER_IN_USE],
  [["cleanupInProgress"], "A cleanup of this thread's folder is still running, so nothing was changed. Try again in a moment."],
  [["messageTooLarge"], "This message is too large to send. It's back in the composer — remove an attachment or shorten it, then resend."],
  [["permissionChangePending"], "Claude is still running in Bypass permissions and hasn't shut down yet, so the message wasn't sent. It's back in the composer — pick the permission mode again, then resend."],
  [["attachmentPathInvalid"], "An attached image isn't in the app's attachments folder, so the task wasn't saved. Remove the image and paste it again."],
  [["historyAlreadyOpen"], "This conversation is already open in another thread."],
  [["historyProjectRemoved"], "This conversation's project was removed. Re-add the project to reopen it."],
  [["historyHostOffline"], "That host is offline. Connect it, then try again."],
  [["historyUnsupported"], "That host's daemon is too old for thread history. Reconnect it to update."],
  [["historyNotFound"], "This conversation's transcript is no longer on disk."],
  [["historyIo"], "Couldn't copy the conversation into the new thread. Nothing was changed."],
];

export function splitRefusal(text: string): { code: string; detail: string | null } {
  const i = text.indexOf(":");
  return i < 0 ? { code: text, detail: null } : { code: text.slice(0, i), detail: text.slice(i + 1) };
}

// The words for one code and its detail; null when the code is not known or
// its detail is not the one it needs.
function wordsFor(code: string, detail: string | null): string | null {
  if (code === "promotionIncomplete") {
    if (detail === null) return null;
    try {
      const { failed } = JSON.parse(detail) as { failed: unknown };
      const n = Array.isArray(failed) ? failed.length : Number(failed);
      if (!Number.isFinite(n)) return null;
      return `${n} ${n === 1 ? "file" : "files"} couldn't be copied into the project, so nothing was deleted. The thread and its files are kept — fix the problem, then retry.`;
    } catch {
      return null;
    }
  }
  if (code === "cleanupRefused") return cleanupRefusedText(detail);
  // The release was not confirmed because a process still works in the
  // folder: no harness has to be involved, so it is said as that.
  if (code === "childReleaseUnconfirmed" && detail === "processRunning") return FOLDER_IN_USE;
  if (code === "agentOwnedElsewhere") {
    const holder = (detail ?? "").trim();
    return holder
      ? `This thread is open in ${holder}. Close it there, or quit that app, then try again.`
      : "This thread is open in another Quorrin install. Quit that app, then try again.";
  }
  for (const [codes, t] of TEXTS) if (codes.includes(code)) return t;
  return null;
}

// A cleanup of the folders being removed that was refused before anything
// was deleted, by the word of what refused it.
function cleanupRefusedText(word: string | null): string {
  switch (word) {
    case "scanIncomplete":
    case "unreachable":
    case "unsupported":
      return "Couldn't finish checking what still runs in the folders being removed, so nothing was changed. Try again in a moment.";
    case "rootEscapes":
      return "A folder to be removed lies outside Quorrin's own folders, so nothing was changed.";
    case "peerNotCoordinating":
    case "instanceUncoordinated":
      return "Couldn't confirm that no other running Quorrin uses these folders, so nothing was changed. Try again in a moment.";
    default:
      return "The folders being removed couldn't be cleaned up, so nothing was changed. Try again in a moment.";
  }
}

// Every known code in the order the texts are tried.
const CODES: string[] = TEXTS.flatMap(([codes]) => codes);
CODES.splice(CODES.indexOf("vuvudazidUnreadable") + 1, 0, "promotionIncomplete", "agentOwnedElsewhere", "cleanupRefused");

const isWordChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9_]/.test(c);

// A handler often wraps the refusal in its own sentence ("save agents.json:
// vuvudazidNewerSchema", "vuvudazidUnreadable kind=io"); the code is found
// as a whole word wherever it stands, so the person never sees the code.
export function refusalText(text: string): string {
  return knownRefusalText(text) ?? text;
}
// The words of a refusal whose code is known; null for any other.
export function knownRefusalText(text: string): string | null {
  const { code, detail } = splitRefusal(text);
  const whole = wordsFor(code, detail);
  if (whole !== null) return whole;
  for (const c of CODES) {
    for (let i = text.indexOf(c); i >= 0; i = text.indexOf(c, i + 1)) {
      const end = i + c.length;
      if (isWordChar(text[i - 1]) || isWordChar(text[end])) continue;
      const t = wordsFor(c, text[end] === ":" ? text.slice(end + 1) : null);
      if (t !== null) return t;
    }
  }
  return null;
}

// One action's refusal as its card words it: a code the card knows gets its
// text; no text at all gets the card's own fallback; any other refusal is
// shown as the native side gave it (after `lead`, when the card has one), so
// its reason is never hidden behind a generic line.
export function refusalFor(text: string, known: Record<string, string>, fallback: string, lead = ""): string {
  const t = text.trim();
  if (t === "") return fallback;
  const { code } = splitRefusal(t);
  if (Object.hasOwn(known, code)) return known[code];
  return lead + refusalText(t);
}

// The provider commands' "thisPcOnly": this computer runs no harness CLI of
// its own; This PC's threads use the one in its engine.
export const thisPcOnlyText = (name: string) => `This computer itself doesn't need ${name}: This PC's threads use the one in its engine.`;
