// The composer's completions: slash commands for a text of "/" and a word,
// and the clone's files for an at sign and a word.
export { asFileList } from "../client/answers";

// The pane's own commands beside the harness's.
export const PANE_COMMANDS = ["mcp", "model", "effort", "config"];

// Up to 8 commands starting with the typed word; an exact match (or a text
// that is not a lone "/word") lists nothing.
export function slashMatches(text: string, harness: string[]): string[] {
  const m = /^\/([\w:-]*)$/.exec(text);
  if (!m) return [];
  const word = m[1].toLowerCase();
  const all = [...new Set([...PANE_COMMANDS, ...harness.map((c) => c.replace(/^\//, ""))])];
  if (all.some((c) => c.toLowerCase() === word) && word !== "") return [];
  return all.filter((c) => c.toLowerCase().startsWith(word)).slice(0, 8);
}

export const completeSlash = (cmd: string) => `/${cmd}`;

// The at-mention being typed at the caret: its start and word, or null.
export function mentionAt(text: string, caret: number): { start: number; word: string } | null {
  const before = text.slice(0, caret);
  const m = /(^|\s)@([^\s@]*)$/.exec(before);
  if (!m) return null;
  return { start: caret - m[2].length - 1, word: m[2] };
}

// The text with the mention replaced by "@path " and the caret after it.
export function insertMention(text: string, caret: number, path: string): { text: string; caret: number } {
  const m = mentionAt(text, caret);
  if (!m) return { text, caret };
  const ins = `@${path} `;
  return { text: text.slice(0, m.start) + ins + text.slice(caret), caret: m.start + ins.length };
}
