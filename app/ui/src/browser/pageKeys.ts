// Keys as the dock sends them to the page's browser.

// DevTools' modifier bits.
export function modifiers(e: { altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): number {
  return (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
}

// The text a key types, none for a key that types nothing.
export function keyText(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): string {
  if (e.ctrlKey || e.metaKey) return "";
  if (e.key === "Enter") return "\r";
  return [...e.key].length === 1 ? e.key : "";
}
