// An agent's Markdown as inert HTML: marked renders it, DOMPurify strips
// scripts, handlers and unsafe URLs. Images from the network are not
// loaded (a remote image would tell a server the page is open); links keep
// their address in a data attribute and are opened by the pane's own
// handler, so a click never navigates the app window.
//
// Markdown goes through marked, then DOMPurify in the page; links keep their
// address only as `data-href` and open through the pane's handler (the system
// browser for web pages, reveal for local paths of agents on this PC), so
// nothing navigates the app window; images other than data and asset URLs are
// not loaded. happy-dom lets DOMPurify pass event handlers through, so this
// is tested in Chromium (`tests/browser/agents.test.mjs`), not in Vitest.
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { detectLinks, linkPieces } from "../browser/links";

const md = new Marked({ gfm: true, breaks: false, async: false });

let purifier: ReturnType<typeof DOMPurify> | null = null;
function purify(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    if (el.tagName === "A") {
      const href = el.getAttribute("href") ?? "";
      el.removeAttribute("href");
      el.removeAttribute("target");
      if (href) el.setAttribute("data-href", href);
      el.setAttribute("role", "link");
      el.setAttribute("tabindex", "0");
    } else if (el.tagName === "IMG") {
      const src = el.getAttribute("src") ?? "";
      if (!/^(data:image\/|asset:)/i.test(src)) {
        el.removeAttribute("src");
        el.removeAttribute("srcset");
        el.setAttribute("data-blocked-src", src);
        el.setAttribute("alt", el.getAttribute("alt") || "image not loaded");
      }
    }
  });
  purifier = p;
  return p;
}

// Bare links in the rendered text (a domain, "www.", a URL Markdown left
// as text) become the same inert links, outside code and existing links.
function linkifyText(html: string): string {
  if (typeof document === "undefined") return html;
  const t = document.createElement("template");
  t.innerHTML = html;
  const walker = document.createTreeWalker(t.content, NodeFilter.SHOW_TEXT);
  const hits: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (el?.closest("a, code, pre, [data-href]")) continue;
    if (detectLinks(n.nodeValue ?? "").length) hits.push(n as Text);
  }
  if (hits.length === 0) return html;
  for (const n of hits) {
    const frag = document.createDocumentFragment();
    for (const p of linkPieces(n.nodeValue ?? "")) {
      if ("url" in p) {
        const a = document.createElement("a");
        a.setAttribute("data-href", p.url);
        a.setAttribute("role", "link");
        a.setAttribute("tabindex", "0");
        a.textContent = p.text;
        frag.append(a);
      } else frag.append(p.text);
    }
    n.replaceWith(frag);
  }
  return t.innerHTML;
}

// Rendered texts, most recently used last: a row scrolled out and back, or
// a settled block drawn again, costs no second parse and sanitise.
// Bounded by characters, since a streamed reply passes through every
// length of its text on its way.
// A text that grows from one kept a moment ago (the same reply, streamed
// on) takes its place: the earlier lengths are not drawn again, and
// keeping them held a copy of the reply and its HTML for every frame.
const RENDER_CACHE_CHARS = 1 << 20;
const RECENT_KEPT = 4;
const rendered = new Map<string, string>();
let renderedChars = 0;
const recent: string[] = [];

function forget(text: string): void {
  const v = rendered.get(text);
  if (v === undefined) return;
  rendered.delete(text);
  renderedChars -= text.length + v.length;
}

// A line Markdown and the link finder have nothing to read in (words,
// digits, spaces, hyphens within it and sentence marks, each stop followed
// by a space: the first words of a reply, many short lines, a long run of
// plain words streaming in) is one paragraph as it stands, its first
// spaces dropped, which is what marked, the sanitiser and the link pass
// make of it. It costs no parse and no place in the cache.
const PLAIN = /^ {0,3}[\p{L}\p{N}](?:[\p{L}\p{N} ,;'-]|[.:!?](?= |$))*$/u;
const LIST_START = /^ *\d+\. /;
export function plainParagraph(text: string): string | null {
  return PLAIN.test(text) && !LIST_START.test(text) ? `<p>${text.trimStart()}</p>\n` : null;
}

export function renderMarkdown(text: string): string {
  const plain = plainParagraph(text);
  if (plain !== null) return plain;
  const hit = rendered.get(text);
  if (hit !== undefined) {
    rendered.delete(text);
    rendered.set(text, hit);
    return hit;
  }
  const html = renderFresh(text);
  for (let i = recent.length - 1; i >= 0; i--) {
    const r = recent[i];
    if (r.length < text.length && text.startsWith(r)) {
      forget(r);
      recent.splice(i, 1);
    }
  }
  const cost = text.length + html.length;
  if (cost > RENDER_CACHE_CHARS / 8) return html;
  rendered.set(text, html);
  renderedChars += cost;
  recent.push(text);
  if (recent.length > RECENT_KEPT) recent.shift();
  while (renderedChars > RENDER_CACHE_CHARS) {
    const [k] = rendered.entries().next().value as [string, string];
    forget(k);
  }
  return html;
}

// A reply still streaming, drawn block by block: its settled blocks are
// each parsed once (then taken from the cache), only the last one again
// with each frame, where the whole text was parsed again each frame. A
// text is cut only at a blank line whose next line starts a block of its
// own at the margin (not a list item, an indented line or a fence's
// inside), and not at all when it defines link references, which reach
// across blocks, or has a line of HTML: marked makes the same of the
// blocks one by one as of the whole. The settled reply is drawn whole.
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const REF_DEF = /^ {0,3}\[[^\]]+\]:/m;
const HTML_LINE = /^ {0,3}</m;
const OWN_BLOCK = /^[^\s<>*+\-\d|]/;
export function streamingBlocks(text: string): string[] {
  if (REF_DEF.test(text) || HTML_LINE.test(text)) return [text];
  const out: string[] = [];
  let from = 0;
  let fence: string | null = null;
  let blank = false;
  let at = 0;
  while (at < text.length) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(at, end);
    const f = FENCE.exec(line);
    if (fence === null && blank && at > from && OWN_BLOCK.test(line)) {
      out.push(text.slice(from, at));
      from = at;
    }
    // A fence closes with one of its own mark, as long or longer, alone on its line.
    if (f && fence === null) fence = f[1];
    else if (f && fence !== null && f[1][0] === fence[0] && f[1].length >= fence.length && f[2].trim() === "") fence = null;
    blank = line.trim() === "";
    at = end + 1;
  }
  out.push(text.slice(from));
  return out;
}

export function renderStreaming(text: string): string {
  const blocks = streamingBlocks(text);
  if (blocks.length === 1) return renderMarkdown(text);
  let html = "";
  for (const b of blocks) html += renderMarkdown(b);
  return html;
}

function renderFresh(text: string): string {
  let html: string;
  try {
    html = md.parse(text) as string;
  } catch {
    html = text.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
  }
  return linkifyText(
    purify().sanitize(html, {
      FORBID_TAGS: ["style", "form", "input", "button", "iframe", "object", "embed", "textarea", "select"],
      FORBID_ATTR: ["style"],
    }) as string,
  );
}

// How much the render cache holds (for the heap's tests).
export function renderCacheHolds(): { entries: number; chars: number } {
  return { entries: rendered.size, chars: renderedChars };
}
