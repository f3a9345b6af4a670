// An agent's Markdown as inert HTML: marked renders it, DOMPurify strips
// scripts, handlers and unsafe URLs. Images from the network are not
// loaded (a remote image would tell a server the page is open); links keep
// their address in a data attribute and are opened by the pane's own
// handler, so a click never navigates the app window.
import DOMPurify from "dompurify";
import { Marked } from "marked";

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

export function renderMarkdown(text: string): string {
  let html: string;
  try {
    html = md.parse(text) as string;
  } catch {
    html = text.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
  }
  return purify().sanitize(html, {
    FORBID_TAGS: ["style", "form", "input", "button", "iframe", "object", "embed", "textarea", "select"],
    FORBID_ATTR: ["style"],
  }) as string;
}

// What a link's address is: a web page, a local file, or nothing to open.
export function linkKind(href: string): "web" | "file" | "none" {
  if (/^https?:\/\//i.test(href)) return "web";
  if (/^(file:\/\/|\/|~\/|\.\.?\/)/.test(href)) return "file";
  return "none";
}
