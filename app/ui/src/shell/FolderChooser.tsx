// The open-folder dialog drawn in the page. Where the shell has no display
// it cannot open its picker window, so it tells the pages
// ("shell:folder-dialog") and the page that asked draws the chooser from
// the shell's own listing; the choice answers the page's open call.
import { useEffect, useRef, useState } from "react";
import { errorText, folderPicker, type FolderListing } from "../client/commands";
import { subscribe } from "../client/listen";
import "./folderChooser.css";

export const FOLDER_DIALOG_EVENT = "shell:folder-dialog";

function parseEvent(v: unknown): { dialog: string; open: boolean } | null {
  if (!v || typeof v !== "object") return null;
  const o = v as { dialog?: unknown; open?: unknown };
  return typeof o.dialog === "string" ? { dialog: o.dialog, open: o.open === true } : null;
}

function Chooser({ dialog, onDone }: { dialog: string; onDone: () => void }) {
  const [title, setTitle] = useState("Choose a folder");
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const go = async (path: string) => {
    try {
      const l = await folderPicker.list(dialog, path);
      setListing(l);
      setTyped(l.path);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    let live = true;
    folderPicker
      .state(dialog)
      .then((s) => {
        if (!live) return;
        setTitle(s.title);
        void go(s.start);
      })
      .catch((e) => live && setError(errorText(e)));
    input.current?.focus();
    return () => {
      live = false;
    };
  }, [dialog]);
  // The shell's answer closes the chooser; a refusal here means another
  // page already answered it.
  const answer = (p: Promise<unknown>) =>
    p.then(onDone, (e) => {
      const t = errorText(e);
      if (t === "no folder dialog is open in this window") onDone();
      else setError(t);
    });
  const cancel = () => answer(folderPicker.cancel(dialog));
  const choose = () => listing && answer(folderPicker.choose(dialog, listing.path));
  const into = (name: string) => listing && void go((listing.path.endsWith("/") ? listing.path : listing.path + "/") + name);
  return (
    <div className="dialog-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className="dialog folder-chooser"
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.stopPropagation();
          void cancel();
        }}
      >
        <h2>{title}</h2>
        <form
          className="folder-chooser-path"
          onSubmit={(e) => {
            e.preventDefault();
            void go(typed);
          }}
        >
          <button type="button" title="Parent folder" disabled={!listing?.parent} onClick={() => listing?.parent && void go(listing.parent)}>
            Up
          </button>
          <input ref={input} type="text" spellCheck={false} autoComplete="off" aria-label="Folder" value={typed} onChange={(e) => setTyped(e.target.value)} />
          <button type="submit">Go</button>
        </form>
        {error && <p role="alert" className="folder-chooser-error">{error}</p>}
        <ul role="listbox" aria-label="Folders" className="folder-chooser-list">
          {listing?.dirs.map((name) => (
            <li
              key={name}
              role="option"
              aria-selected={false}
              tabIndex={0}
              className={name.startsWith(".") ? "hidden" : undefined}
              onClick={() => into(name)}
              onKeyDown={(e) => e.key === "Enter" && into(name)}
            >
              {name}
            </li>
          ))}
        </ul>
        {listing?.truncated && <p className="muted">Not every folder is shown; type a path to go further.</p>}
        <div className="dialog-actions">
          <button type="button" onClick={() => void cancel()}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={!listing} onClick={() => void choose()}>
            Choose this folder
          </button>
        </div>
      </div>
    </div>
  );
}

// Every chooser the shell asked this page to draw, the latest on top.
export function FolderChooser() {
  const [open, setOpen] = useState<string[]>([]);
  useEffect(() => {
    const sub = subscribe(FOLDER_DIALOG_EVENT, (raw) => {
      const ev = parseEvent(raw);
      if (!ev) return;
      setOpen((o) => (ev.open ? (o.includes(ev.dialog) ? o : [...o, ev.dialog]) : o.filter((d) => d !== ev.dialog)));
    });
    return () => sub.unlisten();
  }, []);
  const shown = open.at(-1);
  if (!shown) return null;
  return <Chooser key={shown} dialog={shown} onDone={() => setOpen((o) => o.filter((d) => d !== shown))} />;
}
