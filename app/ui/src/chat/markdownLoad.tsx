// The Markdown renderer (marked and DOMPurify, `markdown.ts`) is not part
// of the view's first code: it is over a quarter of that code and most of
// its evaluation (marked builds its whole grammar as it is evaluated), and
// a pane's first frame has no message to draw. A chat pane
// asks for it as it connects and asks for the history only once it is
// here (it has the subscribe's and the spawn's round trips to arrive in);
// a text drawn before it (a live turn's events in those round trips)
// shows as plain text until then.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { errorName, log } from "../client/log";

// `streaming`: a reply still coming in, drawn block by block.
export type RenderMarkdown = (text: string, streaming?: boolean) => string;

let render: RenderMarkdown | null = null;
let loading: Promise<void> | null = null;
const waiting = new Set<() => void>();

const escape = (text: string) => text.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);

// Resolves once the renderer is here (at once when it is). A renderer
// that cannot be loaded leaves every text escaped, as marked's own failure
// does.
export function loadMarkdown(): Promise<void> {
  return (loading ??= import("./markdown").then(
    (m) => void (render = (text, streaming) => (streaming ? m.renderStreaming(text) : m.renderMarkdown(text))),
    (e: unknown) => {
      log.error("ui.markdown_load_failed", { error: errorName(e) });
      render = (text) => `<p>${escape(text)}</p>`;
    },
  ).finally(() => {
    for (const fn of waiting) fn();
    waiting.clear();
  }));
}

function subscribe(fn: () => void): () => void {
  waiting.add(fn);
  return () => waiting.delete(fn);
}

// The renderer, or null until it is here (asked for at the first use).
export function useMarkdown(): RenderMarkdown | null {
  const r = useSyncExternalStore(subscribe, () => render);
  useEffect(() => {
    if (!render) void loadMarkdown();
  }, []);
  return r;
}

// A text drawn as Markdown, plain until the renderer is here.
export function MarkdownBlock({ text, className = "md", streaming = false }: { text: string; className?: string; streaming?: boolean }) {
  const md = useMarkdown();
  const html = useMemo(() => (md ? md(text, streaming) : null), [md, text, streaming]);
  if (html === null)
    return (
      <div className={className}>
        <p>{text}</p>
      </div>
    );
  return <div className={className} dangerouslySetInnerHTML={{ __html: html }} />;
}
