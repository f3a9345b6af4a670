// What a conversation link's address names, without the Markdown renderer
// (the pane's link handler needs this before any message is drawn).

// What a link's address is: a web page, a local file (an HTML page, a
// video, anything else), or nothing to open.
export function linkKind(href: string): "web" | "html" | "media" | "file" | "none" {
  if (/^https?:\/\//i.test(href)) return "web";
  if (!/^(file:\/\/|\/|~\/|\.\.?\/)/.test(href)) return "none";
  const leaf = linkPath(href).split("/").pop() ?? "";
  if (/.\.html?$/i.test(leaf)) return "html";
  if (/.\.(mp4|m4v|mov|ogv|webm)$/i.test(leaf)) return "media";
  return "file";
}

// A file link's path as the agent wrote it, without a "file://" prefix.
export function linkPath(href: string): string {
  return href.replace(/^file:\/\//i, "");
}
