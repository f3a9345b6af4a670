// Links in plain text, for the address bar and for making links in
// messages clickable. Three detectors (full URLs, "www." names, bare
// domains under a known top-level domain), merged by start position.

export type Link = { start: number; end: number; text: string; url: string };

const URL_CHARS = "[^\\s<>\"'`]";
const TLDS = new Set(
  (
    "com org net io ai dev app co me so xyz info biz edu gov tv fm cc gg to ly tech site online cloud page link news blog studio design agency store shop zone club " +
    "uk de fr jp ph au ca us in eu nl es it br kr cn ru ch se no dk fi ie nz sg hk tw id my vn th za mx ar cl"
  ).split(" "),
);
// A bare domain without a path must look like a site: one of these, or a
// country code behind one of the second-level words (example.co.uk).
const BARE_OK = new Set(["com", "org", "net", "io", "ai"]);
const SECOND_LEVEL = new Set(["com", "co", "gov", "org", "net", "edu"]);

const TRIM = new Set([".", ",", ";", ":", "!", "?", "(", "[", "<", "'", '"', "`"]);

function count(s: string, c: string): number {
  let n = 0;
  for (const ch of s) if (ch === c) n++;
  return n;
}

// Trailing punctuation is not part of a link; a closing bracket stays when
// the link opened one.
export function trimTrailing(s: string): string {
  let t = s;
  for (;;) {
    const last = t.at(-1);
    if (last === undefined) return t;
    if (TRIM.has(last)) t = t.slice(0, -1);
    else if (last === ")" && count(t, ")") > count(t, "(")) t = t.slice(0, -1);
    else if (last === "]" && count(t, "]") > count(t, "[")) t = t.slice(0, -1);
    else return t;
  }
}

function schemeLinks(text: string): Link[] {
  const out: Link[] = [];
  for (const m of text.matchAll(new RegExp(`https?://${URL_CHARS}*`, "gi"))) {
    const t = trimTrailing(m[0]);
    if (/^https?:\/\/$/i.test(t)) continue;
    out.push({ start: m.index, end: m.index + t.length, text: t, url: t });
  }
  return out;
}

function wwwLinks(text: string): Link[] {
  const out: Link[] = [];
  for (const m of text.matchAll(new RegExp(`(?<![A-Za-z0-9@/.~-])www\\.${URL_CHARS}*`, "gi"))) {
    const t = trimTrailing(m[0]);
    if (t.length <= 4) continue;
    out.push({ start: m.index, end: m.index + t.length, text: t, url: `https://${t}` });
  }
  return out;
}

const BARE = new RegExp(`(?<=^|[\\s(\\[<"',])((?:[A-Za-z0-9-]+\\.)+[A-Za-z]{2,})(?!\\.?[A-Za-z0-9-])(:\\d+)?([/?#]${URL_CHARS}*)?`, "g");

function bareLinks(text: string): Link[] {
  const out: Link[] = [];
  for (const m of text.matchAll(BARE)) {
    const domain = m[1]!;
    const labels = domain.split(".");
    const tld = labels.at(-1)!.toLowerCase();
    if (!TLDS.has(tld) || labels.at(-2)!.length < 2) continue;
    const t = trimTrailing(m[0]);
    const hasPath = t.length > domain.length + (m[2]?.length ?? 0);
    if (!hasPath) {
      const siteLike = BARE_OK.has(tld) || (labels.length >= 3 && tld.length === 2 && SECOND_LEVEL.has(labels.at(-2)!.toLowerCase()));
      if (!siteLike) continue;
    }
    out.push({ start: m.index, end: m.index + t.length, text: t, url: `https://${t}` });
  }
  return out;
}

export function detectLinks(text: string): Link[] {
  // Sorted by start; at the same start the earlier detector wins (the sort
  // is stable and the detectors are concatenated in order).
  const all = [...schemeLinks(text), ...wwwLinks(text), ...bareLinks(text)].sort((a, b) => a.start - b.start);
  const out: Link[] = [];
  let end = -1;
  for (const l of all) {
    if (l.start < end) continue;
    out.push(l);
    end = l.end;
  }
  return out;
}

export type Piece = { text: string } | { text: string; url: string };
// A text cut into plain runs and links, for rendering.
export function linkPieces(text: string): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  for (const l of detectLinks(text)) {
    if (l.start > at) out.push({ text: text.slice(at, l.start) });
    out.push({ text: l.text, url: l.url });
    at = l.end;
  }
  if (at < text.length) out.push({ text: text.slice(at) });
  return out;
}
