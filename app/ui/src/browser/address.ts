// What the browser dock's address bar makes of typed text: a link, an
// address with its scheme, or a web search.
import { detectLinks } from "./links";

export const SEARCH_URL = "https://www.google.com/search?q=";

export function searchUrl(text: string): string {
  return SEARCH_URL + encodeURIComponent(text).replace(/%20/g, "+");
}

function valid(url: string): string | null {
  try {
    return new URL(url) ? url : null;
  } catch {
    return null;
  }
}

function dottedIpv4(host: string): boolean {
  const parts = host.split(".");
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

export function addressFor(typed: string): string | null {
  const text = typed.trim();
  if (text === "") return null;
  if (/\s/.test(text)) return searchUrl(text);
  const links = detectLinks(text);
  if (links.length === 1 && links[0]!.start === 0 && links[0]!.end === text.length) return valid(links[0]!.url) ?? searchUrl(text);
  if (/^\[[0-9A-Fa-f:.]+\](:\d+)?(\/.*)?$/.test(text)) return valid(`http://${text}`) ?? searchUrl(text);
  if (/^[0-9A-Fa-f:.]*::[0-9A-Fa-f:.]*$/.test(text)) return valid(`http://[${text}]`) ?? searchUrl(text);
  const m = /^([A-Za-z0-9.-]+)(:\d+)?(\/.*)?$/.exec(text);
  if (m) {
    const host = m[1]!;
    const lower = host.toLowerCase();
    if (lower === "localhost" || lower === "localhost." || dottedIpv4(host)) return valid(`http://${text}`) ?? searchUrl(text);
    if (host.includes(".") && !/^[\d.]+$/.test(host)) return valid(`https://${text}`) ?? searchUrl(text);
  }
  return searchUrl(text);
}
