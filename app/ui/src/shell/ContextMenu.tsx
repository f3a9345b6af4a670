import { useEffect, useRef, useState } from "react";
import { desktop } from "../client/commands";
import { contextOf, displayChord } from "./chords";
import type { Platform } from "./platform";

type Item = { label: string; chord: string; enabled: boolean; run: () => void | Promise<void> };
type Open = { x: number; y: number; items: Item[] };

async function writeClipboard(text: string): Promise<void> {
  try {
    await desktop.writeText(text);
  } catch {
    await navigator.clipboard.writeText(text);
  }
}
async function readClipboard(): Promise<string> {
  try {
    return (await desktop.readText()) ?? "";
  } catch {
    return navigator.clipboard.readText().catch(() => "");
  }
}

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLElement;
function fieldOf(t: EventTarget | null): Field | null {
  return t instanceof Element ? (t.closest("input, textarea, [contenteditable=''], [contenteditable='true']") as Field | null) : null;
}
function selectedText(f: Field | null): string {
  if (f instanceof HTMLInputElement || f instanceof HTMLTextAreaElement) {
    return f.value.slice(f.selectionStart ?? 0, f.selectionEnd ?? 0);
  }
  return window.getSelection()?.toString() ?? "";
}
function insert(f: Field, text: string): void {
  f.focus();
  // Offered as a paste first: a field with its own paste handling takes it.
  const dt = new DataTransfer();
  dt.setData("text/plain", text);
  const ev = new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true });
  if (!f.dispatchEvent(ev)) return;
  document.execCommand("insertText", false, text);
}

// The text context menu: cut, copy, paste and select all in fields; copy
// and paste in a terminal; copy of a selection elsewhere.
export function ContextMenu({ platform }: { platform: Platform }) {
  const [open, setOpen] = useState<Open | null>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onMenu = async (e: MouseEvent) => {
      const context = contextOf(e.target);
      const field = context === "textField" ? fieldOf(e.target) : null;
      const sel = selectedText(field);
      const secret = field instanceof HTMLInputElement && field.type === "password";
      const canCopy = sel !== "" && !secret;
      let items: Item[];
      if (context === "textField" && field) {
        e.preventDefault();
        const editable = !(field as HTMLInputElement).readOnly && !(field as HTMLInputElement).disabled;
        const clip = editable ? await readClipboard() : "";
        const content = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement ? field.value : field.textContent ?? "";
        items = [
          { label: "Cut", chord: "Mod+X", enabled: canCopy && editable, run: async () => {
            await writeClipboard(sel);
            field.focus();
            document.execCommand("delete");
          } },
          { label: "Copy", chord: "Mod+C", enabled: canCopy, run: () => writeClipboard(sel) },
          { label: "Paste", chord: "Mod+V", enabled: editable && clip !== "", run: () => insert(field, clip) },
          { label: "Select all", chord: "Mod+A", enabled: content !== "", run: () => {
            field.focus();
            if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) field.select();
            else document.execCommand("selectAll");
          } },
        ];
      } else if (context === "terminal") {
        e.preventDefault();
        const clip = await readClipboard();
        const target = e.target as Element;
        items = [
          { label: "Copy", chord: "Mod+Shift+C", enabled: canCopy, run: () => writeClipboard(sel) },
          { label: "Paste", chord: "Mod+Shift+V", enabled: clip !== "", run: () => {
            target.closest(".xterm, [data-vuvudazid-terminal]")?.dispatchEvent(
              new CustomEvent("vuvudazid:terminal-paste", { detail: clip, bubbles: true }),
            );
          } },
        ];
      } else if (canCopy) {
        e.preventDefault();
        items = [{ label: "Copy", chord: "Mod+C", enabled: true, run: () => writeClipboard(sel) }];
      } else {
        return;
      }
      setOpen({ x: e.clientX, y: e.clientY, items });
    };
    window.addEventListener("contextmenu", onMenu, true);
    return () => window.removeEventListener("contextmenu", onMenu, true);
  }, []);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    const close = (e: Event) => {
      if (!menu.current?.contains(e.target as Node)) setOpen(null);
    };
    window.addEventListener("pointerdown", close, true);
    return () => window.removeEventListener("pointerdown", close, true);
  }, [open]);

  if (!open) return null;
  const onKey = (e: React.KeyboardEvent) => {
    const buttons = Array.from(menu.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? []);
    const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") setOpen(null);
    else if (e.key === "ArrowDown") buttons[(i + 1) % buttons.length]?.focus();
    else if (e.key === "ArrowUp") buttons[(i - 1 + buttons.length) % buttons.length]?.focus();
    else return;
    e.preventDefault();
  };
  return (
    <div ref={menu} className="context-menu" role="menu" style={{ left: open.x, top: open.y }} onKeyDown={onKey}>
      {open.items.map((it) => (
        <button
          key={it.label}
          type="button"
          role="menuitem"
          disabled={!it.enabled}
          onClick={() => {
            setOpen(null);
            void Promise.resolve(it.run()).catch(() => {});
          }}
        >
          <span>{it.label}</span>
          <span className="chord">{displayChord(it.chord, platform)}</span>
        </button>
      ))}
    </div>
  );
}
