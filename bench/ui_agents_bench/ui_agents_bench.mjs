// The agents view of the real quorrin with 50 projects of 20 agents each,
// against plain pages built with the DOM in the same browser, same run:
// - time to interactive (the sidebar's 1,000 rows painted) against a plain
//   list of the same 1,000 labels (goal at most 1.5 x);
// - switching to a kept pane and to a new one, p50 and p99;
// - a quick-switcher keystroke to its painted list, p95, against a plain
//   input filtering the same labels (goal at most 2 x).
// The app is attached to the real tillerd on a loopback port, as a user's
// app is to this PC's engine (QUORRIN_AGENTS_BENCH_ENGINE=0: no engine, each
// pane shows its calm failure).
import { openBrowser, startEngine, startModel, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { quantile } from "../support/bench.mjs";
import { join } from "node:path";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { spawnSync } from "node:child_process";

// QUORRIN_AGENTS_BENCH_SIZE=PxA sets the sidebar (one agent: 1x1); below
// a dozen agents only the load is measured.
const [P, A] = (process.env.QUORRIN_AGENTS_BENCH_SIZE ?? "50x20").split("x").map(Number);
const RUNS = Number(process.env.QUORRIN_AGENTS_BENCH_N ?? 5);
// Terminal sessions already on the app's tmux server when it starts, as
// terminal agents leave them: the page's theme reaches each one.
const SESSIONS = Number(process.env.QUORRIN_AGENTS_BENCH_SESSIONS ?? 0);
const SWITCHES = Number(process.env.QUORRIN_AGENTS_BENCH_SWITCHES ?? 40);
const ENGINE = process.env.QUORRIN_AGENTS_BENCH_ENGINE !== "0";

const labels = [];
let model = null, engine = null;
const app = await startQuorrin(async (d) => {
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
  if (!ENGINE) return {};
  model = await startModel({ rules: [], default: { text: "ok" } }, join(d.home, ".."));
  engine = await startEngine(d, model);
  return engine.appEnv;
});
const browser = await openBrowser();
const q = quantile;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Time to interactive: from the navigation's start to the frame after the
  // sidebar holds every agent and shows its first rows (it draws only the
  // rows near its visible part).
  const tti = [], plainTti = [];
  let plainHtml = "";
  const plainServer = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
    res.end(plainHtml);
  });
  await new Promise((r) => plainServer.listen(0, "127.0.0.1", r));
  const plainUrl = `http://127.0.0.1:${plainServer.address().port}/`;
  for (let i = 0; i < RUNS; i++) {
    await page.goto(app.url);
    tti.push(
      await page.evaluate(
        (n) =>
          new Promise((res) => {
            const look = () => {
              if (Number(document.querySelector(".sidebar")?.getAttribute("data-agent-rows")) >= n && document.querySelector(".sidebar .agent-row"))
                requestAnimationFrame(() => setTimeout(() => res(performance.now()), 0));
              else setTimeout(look, 5);
            };
            look();
          }),
        P * A,
      ),
    );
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
      requestAnimationFrame(() => setTimeout(() => (window.__painted = performance.now()), 0));
    </script></body></html>`;
    plainHtml = html;
    await page.goto(plainUrl);
    await page.waitForFunction(() => window.__painted !== undefined);
    plainTti.push(await page.evaluate(() => window.__painted));
  }
  plainServer.close();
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
  const ttiGoal = P * A >= 1000 ? 1.5 : 2;
  console.log(`ui_agents_bench: ${P} projects x ${A} agents in the page of the real quorrin (headless chromium), ${ENGINE ? "tillerd attached" : "no engine"}, ${SESSIONS} tmux sessions, ${RUNS} loads, ${SWITCHES} switches`);
  console.log(`  time to interactive p50 ${q(tti, 0.5).toFixed(1)} ms (min ${Math.min(...tti).toFixed(1)} max ${Math.max(...tti).toFixed(1)}); plain list of the same labels over loopback HTTP p50 ${q(plainTti, 0.5).toFixed(1)} ms (min ${Math.min(...plainTti).toFixed(1)} max ${Math.max(...plainTti).toFixed(1)})`);
  console.log(`  ratio ${ttiRatio.toFixed(2)} (goal <= ${ttiGoal.toFixed(2)}: ${ttiRatio <= ttiGoal ? "met" : "missed"})`);
  console.log(`  claude_set_theme as a load sends it p50 ${q(themeT, 0.5).toFixed(2)} ms (min ${Math.min(...themeT).toFixed(2)} max ${Math.max(...themeT).toFixed(2)})`);
  switches: {
  if (P * A < 12) break switches;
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
} finally {
  await browser.close();
  await app.stop();
  await engine?.stop();
  model?.stop();
}
