#!/usr/bin/env node
// The page's import layers: its feature folders import one way, lowest
// first; the IPC and the commands below them import none of them, and
// nothing imports the list of apps or the entry above them.
//
//   ui_imports.mjs <app/ui/src>
//
// Every import of a page file (type-only ones too: a type ties the folders
// together as much as a value) is checked against the order below; a test
// (*.test.ts[x]) may reach any folder, as it drives the code it tests. It
// prints every import that runs up or sideways, and every circle of
// imports among the page's files, and "ui imports: ok" when there is none.
import { readdirSync, readFileSync, statSync, existsSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";

// Lowest first: a folder imports only the folders before it.
const FEATURES = ["shell", "setup", "terminal", "browser", "chat", "agents"];
// Below every feature folder: the page's IPC, then its commands. Above
// them all: the list of apps, then the entry that draws them.
const ORDER = ["ipc.ts", "client", ...FEATURES, "apps.tsx", "main.tsx"];

const src = resolve(process.argv[2] ?? "app/ui/src");
const files = [];
(function walk(d) {
  for (const n of readdirSync(d)) {
    const p = join(d, n);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.tsx?$/.test(n)) files.push(p);
  }
})(src);

// The part a file belongs to: its top folder, or its own name at the top.
const part = (p) => relative(src, p).split(sep)[0];
const rank = (q) => ORDER.indexOf(q);

// An import's file: the module itself, with its extension, or a folder's index.
function target(from, spec) {
  const base = resolve(dirname(from), spec);
  for (const c of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")])
    if (existsSync(c) && statSync(c).isFile()) return c;
  return base;
}

// The text without its comments; strings are kept whole.
const code = (t) =>
  t.replace(/("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`)|\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, (_m, s) => s ?? "");
const IMPORT = /\b(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?["'](\.{1,2}\/[^"']*)["']|\bimport\(\s*["'](\.{1,2}\/[^"']*)["']\s*\)/g;

const bad = [];
for (const f of files) {
  if (/\.test\.tsx?$/.test(f)) continue;
  const from = part(f);
  if (rank(from) < 0) {
    bad.push(`${relative(src, f)}: ${from} is in no layer of the page`);
    continue;
  }
  for (const m of code(readFileSync(f, "utf8")).matchAll(IMPORT)) {
    const spec = m[1] ?? m[2];
    const file = target(f, spec);
    if (!/\.tsx?$/.test(file) && existsSync(file)) continue;  // a style sheet, an asset
    const to = part(file);
    if (to === from) continue;
    if (rank(to) < 0) bad.push(`${relative(src, f)}: imports ${spec}, in no layer of the page`);
    else if (rank(to) > rank(from)) bad.push(`${relative(src, f)}: ${from} imports ${to} (${spec})`);
  }
}
// No circle of imports among the page's own files, inside a folder too.
const edges = new Map();
for (const f of files) {
  if (/\.test\.tsx?$/.test(f)) continue;
  const out = [];
  for (const m of code(readFileSync(f, "utf8")).matchAll(IMPORT)) {
    const file = target(f, m[1] ?? m[2]);
    if (/\.tsx?$/.test(file) && existsSync(file)) out.push(file);
  }
  edges.set(f, out);
}
const seen = new Map();
const path = [];
function visit(f) {
  seen.set(f, "open");
  path.push(f);
  for (const t of edges.get(f) ?? []) {
    if (seen.get(t) === "open") bad.push(`import circle: ${[...path.slice(path.indexOf(t)), t].map((x) => relative(src, x)).join(" -> ")}`);
    else if (!seen.has(t)) visit(t);
  }
  path.pop();
  seen.set(f, "done");
}
for (const f of edges.keys()) if (!seen.has(f)) visit(f);

for (const b of bad) console.log(b);
if (bad.length) {
  console.log(`ui imports: ${bad.length} against the order ${ORDER.join(" < ")}`);
  process.exit(1);
}
console.log("ui imports: ok");
