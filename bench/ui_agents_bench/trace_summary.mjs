// One traced load of the page, read back from Chromium's trace: the page's
// main-thread tasks from the HTML's parse on (each with what ran in it at
// the top level), the requests the page made, and the JS sampler's time by
// script and by function, self and with what it called. What the first
// frame waits on, without the DevTools panel.
import { readFileSync } from "node:fs";

// Kinds of event worth naming inside a task.
const KINDS = new Set(["ParseHTML", "EvaluateScript", "v8.evaluateModule", "FunctionCall", "TimerFire", "FireAnimationFrame", "EventDispatch", "RunMicrotasks", "UpdateLayoutTree", "Layout", "PrePaint", "Paint", "Commit", "MinorGC", "MajorGC"]);

const leaf = (url) => (url || "").split("/").pop().split("?")[0].split("#")[0];

// `origin`: the page's own, so the plain page's load in the same trace is
// left out; `top`: how many functions to list.
export function traceSummary(path, origin, top = 20) {
  const ev = JSON.parse(readFileSync(path, "utf8")).traceEvents;
  // The page's renderer: the one whose navigation went to the page's origin.
  const nav = ev.filter((e) => e.name === "navigationStart" && (e.args?.data?.documentLoaderURL ?? "").startsWith(origin)).pop();
  if (!nav) return [`  no navigation to ${origin} in ${path}`];
  const pid = nav.pid, t0 = nav.ts;
  const threads = new Map();
  for (const e of ev) if (e.ph === "M" && e.name === "thread_name" && e.pid === pid) threads.set(e.tid, e.args.name);
  const tid = [...threads].find(([, n]) => n === "CrRendererMain")?.[0];
  const ms = (ts) => (ts - t0) / 1000;
  const main = ev.filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && e.ts >= t0).sort((a, b) => a.ts - b.ts);
  const parse = main.find((e) => e.name === "ParseHTML");
  const from = parse ? parse.ts : t0;
  const out = [`  main thread from the HTML's parse (${ms(from).toFixed(1)} ms after the navigation's start), tasks over 0.5 ms:`];
  let busy = 0;
  const tasks = main.filter((e) => e.name === "RunTask" && e.ts >= from);
  for (let i = 0, j = 0; i < tasks.length; i++) {
    const t = tasks[i], end = t.ts + (t.dur ?? 0);
    busy += (t.dur ?? 0) / 1000;
    if ((t.dur ?? 0) < 500) continue;
    while (j < main.length && main[j].ts < t.ts) j++;
    const inner = [];
    let reach = t.ts;
    for (let k = j; k < main.length && main[k].ts < end; k++) {
      const e = main[k];
      if (e === t || !KINDS.has(e.name) || e.ts < reach) continue;
      reach = e.ts + (e.dur ?? 0);
      if ((e.dur ?? 0) < 200) continue;
      const d = e.args?.data ?? {};
      const what = d.url ? leaf(d.url) : d.type ?? "";
      inner.push(`${e.name}${what ? `(${what})` : ""} ${((e.dur ?? 0) / 1000).toFixed(1)}`);
    }
    out.push(`    ${ms(t.ts).toFixed(1).padStart(7)} +${((t.dur ?? 0) / 1000).toFixed(1).padStart(5)}  ${inner.join(", ")}`);
  }
  out.push(`    busy ${busy.toFixed(1)} ms in all`);
  const done = new Map();
  for (const e of ev) if (e.name === "ResourceFinish" && e.pid === pid) done.set(e.args?.data?.requestId, e.ts);
  const reqs = ev.filter((e) => e.name === "ResourceSendRequest" && e.pid === pid && e.ts >= t0);
  out.push(`  requests (sent-finished ms): ${reqs
    .map((e) => {
      const d = e.args.data, f = done.get(d.requestId);
      const name = decodeURIComponent(leaf(d.url)).replace(/^plugin:agents\|/, "");
      return `${name} ${ms(e.ts).toFixed(0)}-${f ? ms(f).toFixed(0) : "?"}`;
    })
    .join(", ")}`);
  // The sampler: its nodes and samples, each sample's time the gap to the next.
  const nodes = new Map();
  const samples = [];
  let clock = 0;
  for (const e of ev) {
    if (e.pid !== pid) continue;
    if (e.name === "Profile") clock = e.args.data.startTime;
    if (e.name !== "ProfileChunk") continue;
    const c = e.args.data.cpuProfile ?? {};
    for (const n of c.nodes ?? []) nodes.set(n.id, n);
    const deltas = e.args.data.timeDeltas ?? [];
    (c.samples ?? []).forEach((s, i) => samples.push([(clock += deltas[i] ?? 0), s]));
  }
  if (samples.length < 2) return out;
  const name = ({ callFrame: c }) => {
    const f = c.functionName || "(anonymous)";
    return c.url ? `${f} ${leaf(c.url)}:${c.lineNumber + 1}:${c.columnNumber + 1}` : f;
  };
  const self = new Map(), total = new Map(), byScript = new Map();
  const add = (m, k, v) => m.set(k, (m.get(k) ?? 0) + v);
  for (let i = 0; i + 1 < samples.length; i++) {
    const [ts, id] = samples[i];
    if (ts < from) continue;
    const n = nodes.get(id);
    const f = n?.callFrame.functionName;
    if (!n || f === "(idle)" || f === "(root)") continue;
    const d = (samples[i + 1][0] - ts) / 1000;
    add(self, name(n), d);
    add(byScript, leaf(n.callFrame.url) || f, d);
    const seen = new Set();
    for (let p = n; p && p.callFrame.functionName !== "(root)"; p = nodes.get(p.parent)) {
      const k = name(p);
      if (!seen.has(k)) seen.add(k), add(total, k, d);
    }
  }
  const list = (m, k) => [...m].sort((a, b) => b[1] - a[1]).slice(0, k).map(([n, v]) => `${v.toFixed(1)} ${n}`);
  out.push(`  sampled time by script (ms): ${list(byScript, 10).join("; ")}`);
  out.push(`  by function, self (ms; line:column of the built script): ${list(self, top).join("; ")}`);
  out.push(`  by function, with what it called: ${list(total, top).join("; ")}`);
  return out;
}
