// The agents view of the real quorrin with its sidebar at several sizes
// (one agent, 10, 100 and 1,000: 50 projects of 20), against plain pages
// built with the DOM in the same browser, same run:
// - load to the composer ready (the sidebar holding every agent and showing
//   its first rows, and the active agent's pane with its message box
//   painted and focused) against a plain page of the same labels and a
//   focused message box (goals at most 2 x at 1, 10 and 100 agents, 1.3 x
//   at 1,000); the load to the rows alone is printed beside it;
// - at 1,000 agents, switching to a kept pane and to a new one, p50 and
//   p99; a quick-switcher keystroke to its painted list, p95, against a
//   plain input filtering the same labels (goal at most 2 x);
// - the load after the app's own restart, as a person's window makes it:
//   the app ended keeping its folders (the engine stays) and started again
//   on them, its page opened in a browser on one profile kept across the
//   rounds, to the same composer ready, against the plain page on a
//   profile of its own, each page a fresh browser process per round and
//   both loaded twice in their profiles first, interleaved (the same goals
//   as the load; QUORRIN_AGENTS_BENCH_RESTART rounds, 5; 0 leaves it out).
// The app is attached to the real tillerd on a loopback port, as a user's
// app is to this PC's engine (QUORRIN_AGENTS_BENCH_ENGINE=0: no engine, each
// pane shows its calm failure), and laid out as `make run` lays it out.
import { openBrowser, openProfilePage, startEngine, startModel, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { quantile } from "../support/bench.mjs";
import { traceSummary } from "./trace_summary.mjs";
import { join } from "node:path";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { spawnSync } from "node:child_process";

// QUORRIN_AGENTS_BENCH_SIZES=PxA,... sets the sidebars, one app each
// (QUORRIN_AGENTS_BENCH_SIZE=PxA one of them); below a dozen agents only
// the load is measured.
const SIZES = (process.env.QUORRIN_AGENTS_BENCH_SIZES ?? process.env.QUORRIN_AGENTS_BENCH_SIZE ?? "1x1,1x10,5x20,50x20")
  .split(",")
  .map((x) => x.split("x").map(Number));
const RUNS = Number(process.env.QUORRIN_AGENTS_BENCH_N ?? 7);
// Terminal sessions already on the app's tmux server when it starts, as
// terminal agents leave them: the page's theme reaches each one.
const SESSIONS = Number(process.env.QUORRIN_AGENTS_BENCH_SESSIONS ?? 0);
const SWITCHES = Number(process.env.QUORRIN_AGENTS_BENCH_SWITCHES ?? 40);
const ENGINE = process.env.QUORRIN_AGENTS_BENCH_ENGINE !== "0";
const LAYOUT = process.env.QUORRIN_AGENTS_BENCH_LAYOUT ?? "makeRun";
// QUORRIN_AGENTS_BENCH_TRACE=DIR: one more load of each size traced
// (Chromium's timeline and the JS sampler) into DIR/agents-<n>.json, and
// summed up on the output (trace_summary.mjs).
const TRACE = process.env.QUORRIN_AGENTS_BENCH_TRACE ?? "";
const RESTARTS = Number(process.env.QUORRIN_AGENTS_BENCH_RESTART ?? 5);

// In the page after a load: its requests from the resource timings and
// its long tasks (a buffered observer laid in before the page's scripts),
// and how many of its files came from the browser's cache.
function hopsOfLoad() {
  const nav = performance.getEntriesByType("navigation")[0];
  const out = { html: nav?.responseEnd ?? 0, dcl: nav?.domContentLoadedEventEnd ?? 0, requests: [], tasks: window.__longTasks ?? [], files: 0, cached: 0 };
  for (const r of performance.getEntriesByType("resource")) {
    const m = /\/ipc\/([^?]+)/.exec(r.name);
    const name = m ? decodeURIComponent(m[1]).replace(/^plugin:agents\|/, "") : r.name.split("/").pop();
    out.requests.push([name, r.startTime, r.responseEnd]);
    if (!m) (out.files += 1), (out.cached += r.transferSize === 0 ? 1 : 0);
  }
  return out;
}
function longTaskRecorder() {
  window.__longTasks = [];
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
    }).observe({ type: "longtask", buffered: true });
  } catch {}
}

// In the app's page from its first script on: each mark is the frame after
// the page first holds it, looked for after every change of the page, and
// the pair is said on the console once both are in. Laid in before the
// page's own scripts, so nothing the bench asks of the page (an evaluate
// compiles Playwright's own scripts on the page's main thread) runs in the
// middle of the load it times.
function composerWatch({ n, origin }) {
  if (location.origin !== origin) return;
  let rows = null, composer = null, rowsSeen = false, composerSeen = false;
  const mark = (set) => requestAnimationFrame(() => setTimeout(() => (set(performance.now()), look()), 0));
  const obs = new MutationObserver(() => look());
  const look = () => {
    if (!rowsSeen && Number(document.querySelector(".sidebar")?.getAttribute("data-agent-rows")) >= n && document.querySelector(".sidebar .agent-row"))
      (rowsSeen = true), mark((t) => (rows = t));
    // Ready for input: the box drawn and holding the keyboard's focus.
    const box = document.querySelector(".pane.on .chat-pane textarea[aria-label='Message']");
    if (!composerSeen && box && document.activeElement === box) (composerSeen = true), mark((t) => (composer = t));
    if (rows !== null && composer !== null) obs.disconnect(), console.debug(`bench-marks ${rows} ${composer}`);
  };
  obs.observe(document, { subtree: true, childList: true, attributes: true });
  document.addEventListener("focusin", () => look(), true);
}

const browser = await openBrowser();
try {
  for (const [P, A] of SIZES) await runSize(P, A);
} finally {
  await browser.close();
}

async function runSize(P, A) {
const labels = [];
let model = null, engine = null;
let app = await startQuorrin(async (d) => {
  const projects = [];
  for (let p = 0; p < P; p++) {
    const agents = [];
    for (let a = 0; a < A; a++) {
      const label = `agent ${p}-${a}`;
      labels.push(label);
      agents.push({ id: `a${p}x${a}`, kind: a % 2 ? "codex" : "claude", label, createdAt: 1000 + a, uiMode: "gui", model: a % 2 ? "sol" : "opus", effort: "default" });
    }
    projects.push({ id: `p${p}`, name: `project ${p}`, path: join(d.home, "src", `p${p}`), createdAt: p, agents });
  }
  for (const p of projects) mkdirSync(p.path, { recursive: true });
  if (SESSIONS > 0) {
    const tmuxDir = join(d.run, "tmux");
    mkdirSync(tmuxDir, { recursive: true, mode: 0o700 });
    for (let i = 0; i < SESSIONS; i++)
      spawnSync("tmux", ["-S", join(tmuxDir, "quorrin"), "-f", "/dev/null", "new-session", "-d", "-s", `quorrin-p0-t${i}`, "sleep 3600"], { stdio: "ignore" });
  }
  const dir = join(d.data, "quorrin", "apps", "agents");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "agents.json"), JSON.stringify({ schemaVersion: 1, projects }));
  // The pane in front at every load: the first project's newest agent.
  writeFileSync(join(dir, "ui-state.json"), JSON.stringify({ schemaVersion: 1, activeAgentId: projects[0].agents[A - 1].id, composerDrafts: {}, savedDrafts: {} }));
  if (!ENGINE) return {};
  model = await startModel({ rules: [], default: { text: "ok" } }, join(d.home, ".."));
  engine = await startEngine(d, model);
  return engine.appEnv;
}, { layout: LAYOUT });
const q = quantile;
let plainServer = null;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(longTaskRecorder);
  // Time to interactive: from the navigation's start to the frame after the
  // sidebar holds every agent and shows its first rows (it draws only the
  // rows near its visible part).
  const tti = [], plainTti = [], rowsT = [], hops = [];
  let plainHtml = "";
  plainServer = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
    res.end(plainHtml);
  });
  await new Promise((r) => plainServer.listen(0, "127.0.0.1", r));
  const plainUrl = `http://127.0.0.1:${plainServer.address().port}/`;
  // One load of the app's page to its marks: [rows, composer ready].
  const loadApp = async (page) => {
    const said = page.waitForEvent("console", { predicate: (m) => m.text().startsWith("bench-marks "), timeout: 30000 });
    await page.goto(app.url);
    return (await said).text().split(" ").slice(1).map(Number);
  };
  // One load of the plain page to its painted frame.
  const loadPlain = async (page) => {
    await page.goto(plainUrl);
    await page.waitForFunction(() => window.__painted !== undefined);
    return page.evaluate(() => window.__painted);
  };
  await page.addInitScript(composerWatch, { n: P * A, origin: new URL(app.url).origin });
  for (let i = 0; i < RUNS; i++) {
    const [r, c] = await loadApp(page);
    rowsT.push(r);
    tti.push(Math.max(r, c));
    hops.push(await page.evaluate(hopsOfLoad));
    // The plain page: loaded over loopback HTTP as the app's own page is,
    // then built from the same labels, to its painted frame.
    const html = `<!doctype html><html><body><script>
      const ls = ${JSON.stringify(labels)};
      const nav = document.createElement("nav");
      for (let p = 0; p < ${P}; p++) {
        const g = document.createElement("div");
        g.appendChild(Object.assign(document.createElement("button"), { textContent: "project " + p }));
        for (let a = 0; a < ${A}; a++) g.appendChild(Object.assign(document.createElement("button"), { textContent: ls[p * ${A} + a] }));
        nav.appendChild(g);
      }
      document.body.appendChild(nav);
      const box = document.createElement("textarea");
      box.setAttribute("aria-label", "Message");
      document.body.appendChild(box);
      box.focus();
      requestAnimationFrame(() => setTimeout(() => (window.__painted = performance.now()), 0));
    </script></body></html>`;
    plainHtml = html;
    plainTti.push(await loadPlain(page));
  }
  if (TRACE) {
    mkdirSync(TRACE, { recursive: true });
    const path = join(TRACE, `agents-${P * A}.json`);
    await browser.startTracing(page, { path, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "v8", "disabled-by-default-v8.compile", "disabled-by-default-v8.cpu_profiler", "blink.user_timing", "loading"] });
    const said = page.waitForEvent("console", { predicate: (m) => m.text().startsWith("bench-marks "), timeout: 30000 });
    await page.goto(app.url);
    await said;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    await browser.stopTracing();
    console.log(`  traced one load into ${path}`);
    for (const line of traceSummary(path, new URL(app.url).origin)) console.log(line);
  }
  // The theme the page sets at every load, asked again as a load asks it:
  // how long the command holds its caller (and the commands behind it).
  await page.goto(app.url);
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
  const themeT = await page.evaluate(async () => {
    const key = sessionStorage.getItem("quorrin.window-key");
    const out = [];
    for (let i = 0; i < 20; i++) {
      const t = performance.now();
      const r = await fetch(`/ipc/${encodeURIComponent("plugin:agents|claude_set_theme")}`, {
        method: "POST",
        headers: { "x-quorrin-key": key, "content-type": "application/json" },
        body: JSON.stringify({ theme: "light" }),
      });
      await r.text();
      out.push(performance.now() - t);
    }
    return out;
  });
  const ttiRatio = q(tti, 0.5) / q(plainTti, 0.5);
  const ttiGoal = P * A >= 1000 ? 1.3 : 2;
  const range = (a) => `${Math.min(...a).toFixed(1)}-${Math.max(...a).toFixed(1)}`;
  const loadAvg = readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log(`ui_agents_bench: ${P} projects x ${A} agents (${P * A}) in the page of the real quorrin (headless chromium, ${LAYOUT} layout), ${ENGINE ? "tillerd attached" : "no engine"}, ${SESSIONS} tmux sessions, ${RUNS} loads, load average ${loadAvg}`);
  console.log(`  load to the composer ready p50 ${q(tti, 0.5).toFixed(1)} ms (${range(tti)}); to the rows p50 ${q(rowsT, 0.5).toFixed(1)} ms (${range(rowsT)}); plain page of the same labels and a message box over loopback HTTP p50 ${q(plainTti, 0.5).toFixed(1)} ms (${range(plainTti)})`);
  console.log(`  ratio ${ttiRatio.toFixed(2)} (goal <= ${ttiGoal.toFixed(2)}: ${ttiRatio <= ttiGoal ? "met" : "MISSED"}); to the rows ${(q(rowsT, 0.5) / q(plainTti, 0.5)).toFixed(2)}`);
  // The hops of the median load: its requests (start-end, ms since the
  // navigation's start) and the longest tasks the page saw.
  const medianHops = (what, tti, rowsT, hops) => {
    const order = tti.map((t, i) => [t, i]).sort((x, y) => x[0] - y[0]);
    const h = hops[order[Math.floor(order.length / 2)][1]];
    console.log(`  hops of the median ${what}: html ${h.html.toFixed(1)}, DOM ready ${h.dcl.toFixed(1)}, rows ${rowsT[order[Math.floor(order.length / 2)][1]].toFixed(1)}, composer ready ${order[Math.floor(order.length / 2)][0].toFixed(1)} ms`);
    console.log(`    requests (start-end ms; ${h.cached} of ${h.files} files from the cache): ${h.requests.map(([n, a, b]) => `${n} ${a.toFixed(0)}-${b.toFixed(0)}`).join(", ")}`);
    console.log(`    long tasks (start+duration ms): ${h.tasks.map(([a, d]) => `${a.toFixed(0)}+${d.toFixed(0)}`).join(", ") || "none"}`);
  };
  medianHops("load", tti, rowsT, hops);
  console.log(`  claude_set_theme as a load sends it p50 ${q(themeT, 0.5).toFixed(2)} ms (min ${Math.min(...themeT).toFixed(2)} max ${Math.max(...themeT).toFixed(2)})`);
  switches: {
  if (P * A < 1000 || SWITCHES === 0) break switches;
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await page.waitForFunction((n) => Number(document.querySelector(".sidebar")?.getAttribute("data-agent-rows")) >= n, P * A);

  // Pane switches: to one of the six kept panes, and to one never opened;
  // from the click's event in the page to the frame showing the pane.
  await page.evaluate(() => window.addEventListener("click", () => (window.__clickAt = performance.now()), true));
  // The i-th agent in sidebar order (newest first in each project), scrolled
  // into view before the clock starts.
  const labelAt = (i) => `agent ${Math.floor(i / A)}-${A - 1 - (i % A)}`;
  const open = async (i) => {
    const label = labelAt(i);
    await page.evaluate(async (label) => {
      const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      const find = () => [...document.querySelectorAll(".sidebar .agent-label")].find((e) => e.textContent === label);
      const sc = document.querySelector(".sidebar-rows");
      for (let y = 0; !find() && y <= sc.scrollHeight; y += sc.clientHeight / 2) {
        sc.scrollTop = y;
        await frame();
      }
      find()?.scrollIntoView({ block: "nearest" });
      await frame();
    }, label);
    const row = page.locator(".sidebar .agent-row button.row").filter({ has: page.locator(".agent-label", { hasText: new RegExp(`^${label}$`) }) });
    await row.click();
    return page.evaluate(async (label) => {
      while (!document.querySelector(`.pane.on section[aria-label="Chat with ${label}"]`)) await new Promise((r) => setTimeout(r, 0));
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      return performance.now() - window.__clickAt;
    }, label);
  };
  const sw = { keptT: [], freshT: [] };
  for (let k = 0; k < 6; k++) await open(k);
  for (let i = 0; i < SWITCHES; i++) {
    // A kept pane other than the one in front, then one never opened; the
    // new one pushes the oldest out, so the six are opened again after.
    sw.keptT.push(await open(i % 5));
    sw.freshT.push(await open(6 + i));
    for (let k = 0; k < 6; k++) await open(k);
  }

  // Quick switcher: each keystroke to the frame after its list is drawn,
  // against a plain input that filters the same labels into a list.
  const KEYS = "agnt17";
  const typeAll = (sel, listSel) =>
    page.evaluate(
      async ({ keys, sel, listSel }) => {
        const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const input = document.querySelector(sel);
        const list = () => document.querySelector(listSel)?.textContent;
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const out = [];
        let v = "";
        for (const ch of keys) {
          const t = performance.now();
          v += ch;
          setter.call(input, v);
          input.dispatchEvent(new Event("input", { bubbles: true }));
          void list();
          await frame();
          out.push(performance.now() - t);
        }
        return out;
      },
      { keys: KEYS, sel, listSel },
    );
  const qs = { times: [], plain: [] };
  await page.evaluate((ls) => document.body.appendChild(Object.assign(document.createElement("script"), { id: "bench-labels", type: "application/json", textContent: JSON.stringify(ls) })), labels);
  await page.evaluate(() => {
    const labels = JSON.parse(document.getElementById("bench-labels").textContent);
    const box = document.createElement("div");
    box.id = "plain-switcher";
    box.style.cssText = "position:fixed;top:60px;left:30%;width:40%;background:#fff;z-index:100;display:none";
    const inp = document.createElement("input");
    const ul = document.createElement("ul");
    inp.addEventListener("input", () => {
      const f = inp.value.toLowerCase();
      ul.replaceChildren(
        ...labels
          .filter((l) => {
            let i = 0;
            const s = l.toLowerCase();
            for (const c of f) if ((i = s.indexOf(c, i) + 1) === 0) return false;
            return true;
          })
          .slice(0, 50)
          .map((l) => Object.assign(document.createElement("li"), { textContent: l })),
      );
    });
    box.append(inp, ul);
    document.body.appendChild(box);
  });
  for (let round = 0; round < 8; round++) {
    await page.keyboard.press("Control+p");
    await page.waitForSelector("[aria-label='Quick switcher'] input", { timeout: 5000 });
    qs.times.push(...(await typeAll("[aria-label='Quick switcher'] input", "[aria-label='Quick switcher']")));
    await page.keyboard.press("Escape");
    await page.waitForSelector("[aria-label='Quick switcher']", { state: "detached", timeout: 5000 });
    await page.evaluate(() => {
      const b = document.getElementById("plain-switcher");
      b.style.display = "block";
      b.querySelector("input").value = "";
    });
    qs.plain.push(...(await typeAll("#plain-switcher input", "#plain-switcher ul")));
    await page.evaluate(() => (document.getElementById("plain-switcher").style.display = "none"));
  }

  console.log(`  switch to a kept pane p50 ${q(sw.keptT, 0.5).toFixed(1)} ms p99 ${q(sw.keptT, 0.99).toFixed(1)} ms`);
  console.log(`  switch to a new pane  p50 ${q(sw.freshT, 0.5).toFixed(1)} ms p99 ${q(sw.freshT, 0.99).toFixed(1)} ms`);
  const qsRatio = q(qs.times, 0.95) / q(qs.plain, 0.95);
  console.log(`  quick switcher keystroke to paint p95 ${q(qs.times, 0.95).toFixed(1)} ms; plain filtered input p95 ${q(qs.plain, 0.95).toFixed(1)} ms`);
  console.log(`  ratio ${qsRatio.toFixed(2)} (goal <= 2.00: ${qsRatio <= 2 ? "met" : "missed"})`);
  }
  await page.close();

  // The load after the app's own restart. Each page is a browser of its
  // own on a profile kept across the rounds, as a person's window is.
  if (RESTARTS > 0) {
    const appProfile = mkdtempSync(join(tmpdir(), "quorrin-agentsbench-profile-"));
    const plainProfile = mkdtempSync(join(tmpdir(), "quorrin-agentsbench-plain-"));
    try {
      const windowPage = async () => {
        const p = await openProfilePage(appProfile, { width: 1280, height: 800 });
        await p.addInitScript(longTaskRecorder);
        await p.addInitScript(composerWatch, { n: P * A, origin: new URL(app.url).origin });
        return p;
      };
      const plainPage = () => openProfilePage(plainProfile, { width: 1280, height: 800 });
      const once = async (open, load) => {
        const p = await open();
        try {
          return await load(p);
        } finally {
          await p.close();
        }
      };
      // Both profiles learn their page first, twice (the second load is
      // the one that keeps its compiled code).
      for (let k = 0; k < 2; k++) {
        await once(windowPage, loadApp);
        await once(plainPage, loadPlain);
      }
      const re = { tti: [], rows: [], hops: [], plain: [] };
      for (let i = 0; i < RESTARTS; i++) {
        app = await app.restart();
        await once(windowPage, async (p) => {
          const [r, c] = await loadApp(p);
          re.rows.push(r);
          re.tti.push(Math.max(r, c));
          re.hops.push(await p.evaluate(hopsOfLoad));
        });
        re.plain.push(await once(plainPage, loadPlain));
      }
      const ratio = q(re.tti, 0.5) / q(re.plain, 0.5);
      console.log(`  load after the app's own restart (${RESTARTS} rounds, a browser per page on a kept profile) to the composer ready p50 ${q(re.tti, 0.5).toFixed(1)} ms (${range(re.tti)}); to the rows p50 ${q(re.rows, 0.5).toFixed(1)} ms (${range(re.rows)}); the plain page opened the same way p50 ${q(re.plain, 0.5).toFixed(1)} ms (${range(re.plain)})`);
      console.log(`  ratio ${ratio.toFixed(2)} (goal <= ${ttiGoal.toFixed(2)}: ${ratio <= ttiGoal ? "met" : "MISSED"}); to the rows ${(q(re.rows, 0.5) / q(re.plain, 0.5)).toFixed(2)}`);
      medianHops("load after a restart", re.tti, re.rows, re.hops);
    } finally {
      rmSync(appProfile, { recursive: true, force: true });
      rmSync(plainProfile, { recursive: true, force: true });
    }
  }
} finally {
  plainServer?.close();
  await app.stop();
  await engine?.stop();
  model?.stop();
}
}
