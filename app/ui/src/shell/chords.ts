// Keyboard chords: parsing, the binding table, and matching a key event
// against the bindings of its context.
import type { Platform } from "./platform";

export type Chord = { mod: boolean; ctrl: boolean; alt: boolean; shift: boolean; key: string };
export type Context = "global" | "textField" | "terminal" | "browserDock";
export type Binding = { action: string; context: Context; mac: string | null; windows: string | null; when?: "selection" };

const MODS = ["mod", "ctrl", "alt", "shift"] as const;

export function parseChord(text: string): Chord {
  if (text.trim() === "") throw new Error("empty chord");
  // A trailing "+" would be an empty key; "Plus" names that key.
  const parts = text.split("+").map((p) => p.trim());
  const key = parts.pop() ?? "";
  if (key === "") throw new Error("missing key");
  const c: Chord = { mod: false, ctrl: false, alt: false, shift: false, key: key.length === 1 ? key.toUpperCase() : key };
  for (const p of parts) {
    const m = p.toLowerCase() as (typeof MODS)[number];
    if (!MODS.includes(m)) throw new Error(`unknown modifier: ${p}`);
    if (c[m]) throw new Error(`duplicate modifier: ${p}`);
    c[m] = true;
  }
  return c;
}

export const sameChord = (a: Chord, b: Chord) =>
  a.mod === b.mod && a.ctrl === b.ctrl && a.alt === b.alt && a.shift === b.shift && a.key === b.key;

export type KeyLike = { key: string; code: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean };

export function eventChord(e: KeyLike, platform: Platform): Chord | null {
  if (e.metaKey && e.ctrlKey) return null;
  let mod: boolean, ctrl: boolean;
  if (platform === "macos") {
    mod = e.metaKey;
    ctrl = e.ctrlKey;
  } else {
    if (e.metaKey || (e.ctrlKey && e.altKey)) return null;
    mod = e.ctrlKey;
    ctrl = false;
  }
  let key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
  if (!/^[A-Za-z0-9]$/.test(e.key)) {
    const m = /^Key([A-Z])$/.exec(e.code) ?? /^Digit([0-9])$/.exec(e.code);
    if (m) key = m[1];
  }
  if (key === "+") key = "Plus";
  return { mod, ctrl, alt: e.altKey, shift: e.shiftKey, key };
}

// Rows: action, then for each of its chords [mac, windows]; "" means none.
type Row = [string, ...[string, string][]];
const G: Row[] = [
  ["addAgent", ["Mod+T", "Mod+T"]],
  ["closeAgent", ["Mod+W", "Mod+W"]],
  ["pickProject", ["Mod+N", "Mod+N"]],
  ["renameAgent", ["Mod+R", "Mod+R"]],
  ["restartAgent", ["Mod+Shift+R", "Mod+Shift+R"]],
  ["quickSwitcher", ["Mod+P", "Mod+P"]],
  ["threadHistory", ["Mod+Shift+P", "Mod+Shift+P"]],
  ["overview", ["Mod+0", "Mod+0"], ["Ctrl+0", ""]],
  ["toggleShellDock", ["Mod+Shift+T", "Mod+Shift+T"]],
  ["toggleBrowserDock", ["Mod+Shift+B", "Mod+Shift+B"]],
  ["newBrowserTab", ["Mod+Alt+T", "Mod+Shift+O"]],
  ["agentNext", ["Mod+ArrowDown", ""], ["Mod+J", ""], ["Ctrl+ArrowDown", ""]],
  ["agentPrevious", ["Mod+ArrowUp", ""], ["Mod+K", ""], ["Ctrl+ArrowUp", ""]],
  ["projectNext", ["Mod+Alt+ArrowDown", "Mod+Shift+ArrowDown"], ["Mod+Alt+J", "Mod+Shift+J"], ["Ctrl+Alt+ArrowDown", ""]],
  ["projectPrevious", ["Mod+Alt+ArrowUp", "Mod+Shift+ArrowUp"], ["Mod+Alt+K", "Mod+Shift+K"], ["Ctrl+Alt+ArrowUp", ""]],
  ["nextActionable", ["Mod+L", "Mod+L"]],
  ["recentAgents", ["Ctrl+Tab", "Mod+Tab"]],
  ["recentAgentsBack", ["Ctrl+Shift+Tab", "Mod+Shift+Tab"]],
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((n): Row => [`app${n}`, [`Mod+${n}`, `Mod+${n}`]]),
  ["toggleSettings", ["Mod+,", "Mod+,"]],
  ["zoomIn", ["Mod+=", "Mod+="], ["Mod+Shift+=", "Mod+Shift+="], ["Mod+Plus", "Mod+Plus"], ["Mod+Shift+Plus", "Mod+Shift+Plus"]],
  ["zoomOut", ["Mod+-", "Mod+-"], ["Mod+Shift+-", "Mod+Shift+-"], ["Mod+_", "Mod+_"], ["Mod+Shift+_", "Mod+Shift+_"]],
];
// "same" in the table: the global chords apply in that context too.
const SAME = ["toggleShellDock", "toggleBrowserDock", "newBrowserTab", "recentAgents", "recentAgentsBack"];
const T: Row[] = [
  ["copy", ["Mod+C", "Mod+C"]], // only with a selection, see below
  ["copy", ["Mod+C", "Mod+Shift+C"]],
  ["paste", ["Mod+V", "Mod+Shift+V"]],
  ["lineStart", ["Mod+ArrowLeft", ""]],
  ["lineEnd", ["Mod+ArrowRight", ""]],
  ["deleteToLineStart", ["Mod+Backspace", ""]],
  ["wordLeft", ["Alt+ArrowLeft", "Mod+ArrowLeft"]],
  ["wordRight", ["Alt+ArrowRight", "Mod+ArrowRight"]],
  ["addAgent", ["Mod+T", "Mod+Shift+A"]],
  ["closeAgent", ["Mod+W", "Mod+Shift+W"]],
  ["pickProject", ["Mod+N", "Mod+Shift+N"]],
  ["restartAgent", ["Mod+Shift+R", "Mod+Shift+R"]],
  ["quickSwitcher", ["Mod+P", "Mod+Shift+P"]],
  ["threadHistory", ["Mod+Shift+P", "Mod+Shift+H"]],
  ["overview", ["Mod+0", "Mod+Shift+0"]],
  ["agentNext", ["Mod+ArrowDown", "Mod+ArrowDown"], ["Mod+J", "Mod+Shift+J"]],
  ["agentPrevious", ["Mod+ArrowUp", "Mod+ArrowUp"], ["Mod+K", "Mod+Shift+K"]],
  ["projectNext", ["Mod+Alt+ArrowDown", "Mod+Shift+ArrowDown"]],
  ["projectPrevious", ["Mod+Alt+ArrowUp", "Mod+Shift+ArrowUp"]],
  ["nextActionable", ["Mod+L", "Mod+Shift+L"]],
];
const B: Row[] = [
  ["quickSwitcher", ["Mod+P", "Mod+P"]],
  ["threadHistory", ["Mod+Shift+P", "Mod+Shift+P"]],
  ["overview", ["Mod+0", "Mod+0"]],
  ["agentNext", ["Mod+J", "Mod+J"], ["Mod+ArrowDown", "Mod+ArrowDown"]],
  ["agentPrevious", ["Mod+K", "Mod+K"], ["Mod+ArrowUp", "Mod+ArrowUp"]],
  ["collapseBrowser", ["Escape", "Escape"]],
];
const F: Row[] = [
  ["selectAll", ["Mod+A", "Mod+A"]], ["copy", ["Mod+C", "Mod+C"]], ["paste", ["Mod+V", "Mod+V"]],
  ["cut", ["Mod+X", "Mod+X"]], ["undo", ["Mod+Z", "Mod+Z"]], ["redo", ["Mod+Shift+Z", "Mod+Shift+Z"], ["", "Mod+Y"]],
  ["lineStart", ["Mod+ArrowLeft", "Home"]], ["lineEnd", ["Mod+ArrowRight", "End"]],
  ["wordLeft", ["Alt+ArrowLeft", "Mod+ArrowLeft"]], ["wordRight", ["Alt+ArrowRight", "Mod+ArrowRight"]],
  ["selectWordLeft", ["Alt+Shift+ArrowLeft", "Mod+Shift+ArrowLeft"]],
  ["selectWordRight", ["Alt+Shift+ArrowRight", "Mod+Shift+ArrowRight"]],
  ["deleteToLineStart", ["Mod+Backspace", ""]], ["deleteWordBack", ["Alt+Backspace", "Mod+Backspace"]],
  ["deleteWordForward", ["Alt+Delete", "Mod+Delete"]],
];

function expand(rows: Row[], context: Context): Binding[] {
  const out: Binding[] = [];
  for (const [action, ...chords] of rows) {
    for (const [mac, win] of chords) out.push({ action, context, mac: mac || null, windows: win || null });
  }
  return out;
}
function same(context: Context): Binding[] {
  return expand(G.filter((r) => SAME.includes(r[0])), context);
}

export const BINDINGS: Binding[] = (() => {
  const term = expand(T, "terminal");
  term[0].when = "selection";
  return [...expand(G, "global"), ...term, ...same("terminal"), ...expand(B, "browserDock"), ...same("browserDock"), ...expand(F, "textField")];
})();

const cache = new Map<string, { b: Binding; c: Chord }[]>();
export function candidates(context: Context, platform: Platform): { b: Binding; c: Chord }[] {
  const id = `${context}/${platform}`;
  let list = cache.get(id);
  if (list) return list;
  const pick = (b: Binding) => (platform === "macos" ? b.mac : b.windows);
  let bs = BINDINGS.filter((b) => b.context === context);
  if (context === "textField") bs = bs.concat(BINDINGS.filter((b) => b.context === "global" && /(^|\+)mod\+/i.test(pick(b) ?? "")));
  if (context === "terminal" && platform === "macos") bs = bs.concat(BINDINGS.filter((b) => b.context === "global"));
  list = bs.filter((b) => pick(b) !== null).map((b) => ({ b, c: parseChord(pick(b)!) }));
  cache.set(id, list);
  return list;
}

export function match(chord: Chord | null, context: Context, platform: Platform, hasSelection: boolean): Binding | null {
  if (!chord) return null;
  for (const { b, c } of candidates(context, platform)) {
    if (!sameChord(c, chord)) continue;
    if (b.when === "selection" && !hasSelection) continue;
    return b;
  }
  return null;
}

const ARROWS: Record<string, string> = { ArrowLeft: "←", ArrowRight: "→", ArrowUp: "↑", ArrowDown: "↓" };
export function displayChord(text: string, platform: Platform): string {
  const c = parseChord(text);
  if (platform === "macos") {
    const key = c.key === "Enter" ? "↵" : (ARROWS[c.key] ?? c.key);
    return `${c.ctrl ? "⌃" : ""}${c.alt ? "⌥" : ""}${c.shift ? "⇧" : ""}${c.mod ? "⌘" : ""}${key}`;
  }
  const parts: string[] = [];
  if (c.mod || c.ctrl) parts.push("Ctrl");
  if (c.alt) parts.push("Alt");
  if (c.shift) parts.push("Shift");
  parts.push(c.key);
  return parts.join("+");
}
export const ctrlClickHint = (p: Platform) => (p === "macos" ? "⌘-click" : "Ctrl-click");

export function contextOf(target: EventTarget | null): Context {
  const el = target instanceof Element ? target : null;
  if (!el) return "global";
  if (el.closest(".xterm, [data-vuvudazid-terminal]")) return "terminal";
  // The dock's keyboard field stands for the page it drives: the app's
  // chords act there as anywhere outside a field.
  if (el.closest("[data-browser-page]")) return "global";
  if (el.closest("input, textarea, [contenteditable=''], [contenteditable='true']")) return "textField";
  return "global";
}
