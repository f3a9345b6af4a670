// Handing a task's text to a new terminal agent: wait for its prompt, paste
// the text as one bracketed paste, then look for it on the screen.
import type { ArgsOf, ResultOf } from "../client/commands";
import { log } from "../client/log";

export const PROMPT_POLL_MS = 200;
export const PROMPT_WAIT_MS = 15_000;
export const WRITE_ATTEMPTS = 3;
export const WRITE_RETRY_MS = 200;
export const VERIFY_WAIT_MS = 4_000;
export const PASTE_FAILED_TEXT = "Task prompt could not be pasted — agent started empty.";

export type PasteDeps = {
  invoke: <K extends "capture_pane" | "write_to_pty">(cmd: K, args: ArgsOf<K>) => Promise<ResultOf<K>>;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
};

const collapse = (s: string) => s.replace(/\s+/g, " ").trim();

async function screen(d: PasteDeps, agentId: string): Promise<string> {
  try {
    const s = await d.invoke("capture_pane", { agentId });
    return typeof s === "string" ? s : "";
  } catch {
    return "";
  }
}

// Answers null when the text went in, else the text to show.
export async function pasteTaskPrompt(d: PasteDeps, agentId: string, text: string): Promise<string | null> {
  const t0 = d.now();
  log.info("paste.start", { agent: agentId, seedLen: text.length });
  while (!(await screen(d, agentId)).includes("❯")) {
    if (d.now() - t0 >= PROMPT_WAIT_MS) {
      log.warn("paste.prompt_not_detected", { agent: agentId });
      break;
    }
    await d.sleep(PROMPT_POLL_MS);
  }
  let wrote = false;
  for (let attempt = 1; attempt <= WRITE_ATTEMPTS && !wrote; attempt++) {
    try {
      await d.invoke("write_to_pty", { agentId, data: `\x1b[200~${text}\x1b[201~` });
      wrote = true;
    } catch {
      log.warn("paste.write_failed", { attempt });
      if (attempt < WRITE_ATTEMPTS) await d.sleep(WRITE_RETRY_MS);
    }
  }
  if (!wrote) {
    log.warn("paste.failed", { attempts: WRITE_ATTEMPTS, elapsedMs: d.now() - t0 });
    return PASTE_FAILED_TEXT;
  }
  const probe = collapse(text).slice(0, 24);
  const v0 = d.now();
  for (;;) {
    if (collapse(await screen(d, agentId)).includes(probe)) {
      log.info("paste.ok", { agent: agentId });
      return null;
    }
    if (d.now() - v0 >= VERIFY_WAIT_MS) break;
    await d.sleep(PROMPT_POLL_MS);
  }
  log.warn("paste.unverified", { agent: agentId });
  return null;
}
